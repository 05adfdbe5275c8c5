// A stand-in for a web server's program (nginx.exe, httpd.exe), which cannot
// run under wine. Copied under the name it replaces; each run appends one
// JSON line to <name>.calls beside it: argv, the working folder and the kind
// of each standard handle ("char" for the null device or a console, "pipe",
// "disk", "none"). With <name>.hold present it then stays running until
// that file is removed (a server started in the background), and appends
// {"released":true} before it exits. Exits with the number in <name>.exit
// (0 without one).
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string handleKind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "disk";
    default: return "none";
  }
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << "\n";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string exe = narrow(self);
  std::string base = exe.substr(0, exe.size() - 4);  // without ".exe"

  std::string record = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) record += (i ? "," : "") + json(narrow(argv[i]));
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  record += "],\"cwd\":" + json(narrow(cwd)) + ",\"stdin\":" + json(handleKind(STD_INPUT_HANDLE)) +
            ",\"stdout\":" + json(handleKind(STD_OUTPUT_HANDLE)) + ",\"stderr\":" + json(handleKind(STD_ERROR_HANDLE)) +
            "}";
  append(base + ".calls", record);

  if (exists(base + ".hold")) {
    // The test ends the wait by removing the file; a stand-in has no other
    // channel from a unix test program.
    while (exists(base + ".hold")) Sleep(20);
    append(base + ".calls", "{\"released\":true}");
  }
  std::ifstream code(base + ".exit");
  int status = 0;
  if (code) code >> status;
  return status;
}
