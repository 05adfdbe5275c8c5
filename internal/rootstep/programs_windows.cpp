// Windows never elevates a step itself: a program is run as the terminal
// that started the run may run it.
#include <windows.h>

#include "rootstep.h"
#include "win32/win32.h"

namespace zun::rootstep {

namespace {

// An existing non-folder (links followed) with a name Windows runs.
bool executable(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext != ".exe" && ext != ".bat" && ext != ".cmd" && ext != ".com") return false;
  HANDLE h = CreateFileW(win32::WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(h);
  return ok;
}

}  // namespace

bool RootMayRun(const std::string& path) { return executable(path); }

std::string RootProgram(const std::string& name) {
  auto path = proc::LookPath(name);
  return path ? *path : "";
}

std::string RootSearchPath() { return ""; }

}  // namespace zun::rootstep
