// Starts a program under wine with the environment the test asks for. wine
// rebuilds PATH, USERPROFILE and ProgramData (and keeps the unix HOME and
// TMPDIR) for every program it starts from unix; this program runs inside
// wine, so what it sets reaches its child as given.
//   launcher.exe [--console] [--mark=FILE] NAME=VALUE... [-NAME...] -- program args...
// --mark=FILE: the file is made before anything else; when it cannot be,
// the launcher ends with status 124 and starts nothing.
// HOME is always dropped; "-NAME" removes a variable.
// --console runs the program on a console of its own (a pseudo console)
// instead of the launcher's standard handles, as in a terminal window:
// what the launcher reads on its standard input is typed there, and what
// the console shows comes out on the launcher's standard output as the
// console's terminal stream (UTF-8 text among control sequences).
// The pseudo console's declarations (Windows 10 1809).
#define NTDDI_VERSION 0x0A000006
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "proc/proc.h"
#include "win32/win32.h"

namespace {

// The mark could not be made; nothing was started.
constexpr int kNoMark = 124;

// Columns and rows of the pseudo console: wide and tall enough that no
// line of a test wraps and nothing scrolls off before it is shown.
constexpr SHORT kColumns = 500;
constexpr SHORT kRows = 2000;

// Copies everything from one handle to another until the first ends.
void pump(HANDLE from, HANDLE to) {
  char buf[4096];
  DWORD n = 0, written = 0;
  while (ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) {
    if (!WriteFile(to, buf, n, &written, nullptr)) break;
  }
}

// One word of a command line as the C runtime splits it again: in quotes,
// a quote and the backslashes before it escaped.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else {
      if (c == L'"') out.append(slashes + 1, L'\\');
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, L'\\');
  return out + L"\"";
}

// The launcher again, as the console's first program (with --on-console in
// place of --console), relaying input and output until it ends; its exit
// status.
int runOnConsole(int argc, wchar_t** argv) {
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, nullptr, 0) || !CreatePipe(&outRead, &outWrite, nullptr, 0)) {
    std::fprintf(stderr, "launcher: pipes: %lu\n", GetLastError());
    return 125;
  }
  HPCON console = nullptr;
  if (FAILED(CreatePseudoConsole({kColumns, kRows}, inRead, outWrite, 0, &console))) {
    std::fprintf(stderr, "launcher: no pseudo console\n");
    return 125;
  }
  // The console holds its own ends now.
  CloseHandle(inRead);
  CloseHandle(outWrite);

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  InitializeProcThreadAttributeList(list, 1, 0, &size);
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof console, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // No standard handles of the launcher's: the child opens the console's.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.lpAttributeList = list;
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --on-console";
  for (int i = 2; i < argc; ++i) line += L" " + quoted(argv[i]);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    std::fprintf(stderr, "launcher: cannot start on the console: %lu\n", GetLastError());
    return 126;
  }
  CloseHandle(pi.hThread);
  std::thread shown(pump, outRead, GetStdHandle(STD_OUTPUT_HANDLE));
  std::thread typed(pump, GetStdHandle(STD_INPUT_HANDLE), inWrite);
  typed.detach();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  // Closing the console shows what is left and ends its output.
  ClosePseudoConsole(console);
  shown.join();
  return static_cast<int>(code);
}

// On the console: its input and screen become the standard handles that
// the program inherits.
bool takeConsoleHandles() {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return false;
  SetStdHandle(STD_INPUT_HANDLE, in);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, out);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int i = 1;
  if (argc > 1 && std::wstring(argv[1]) == L"--console") return runOnConsole(argc, argv);
  if (argc > 1 && std::wstring(argv[1]) == L"--on-console") {
    if (!takeConsoleHandles()) return 125;
    ++i;
  }
  SetEnvironmentVariableW(L"HOME", nullptr);
  for (; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--") {
      ++i;
      break;
    }
    // --mark=FILE: made first thing, so the test knows wine got this far.
    // Without it the program is never started (status 124): a missing mark
    // then always means that nothing ran, and a run may be tried again.
    if (a.rfind(L"--mark=", 0) == 0) {
      HANDLE h = CreateFileW(a.substr(7).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "launcher: cannot make the mark %s (error %lu)\n", zun::win32::Narrow(a.substr(7)).c_str(),
                     GetLastError());
        return kNoMark;
      }
      CloseHandle(h);
      continue;
    }
    if (!a.empty() && a[0] == L'-') {
      SetEnvironmentVariableW(a.substr(1).c_str(), nullptr);
      continue;
    }
    size_t eq = a.find(L'=');
    if (eq == std::wstring::npos || eq == 0) {
      std::fprintf(stderr, "launcher: not NAME=VALUE: %s\n", zun::win32::Narrow(a).c_str());
      return 125;
    }
    SetEnvironmentVariableW(a.substr(0, eq).c_str(), a.substr(eq + 1).c_str());
  }
  if (i >= argc) {
    std::fprintf(stderr, "launcher: no program after --\n");
    return 125;
  }
  zun::proc::Cmd cmd;
  cmd.program = zun::win32::Narrow(argv[i]);
  for (++i; i < argc; ++i) cmd.args.push_back(zun::win32::Narrow(argv[i]));
  cmd.in = zun::proc::Input::Inherit;
  cmd.out = zun::proc::Output::Inherit;
  cmd.err = zun::proc::Output::Inherit;
  // A start that wine failed before the program ran is tried again inside
  // proc::Run.
  zun::proc::Outcome res = zun::proc::Run(cmd);
  if (!res.started) {
    std::fprintf(stderr, "launcher: %s\n", res.err.Message().c_str());
    return 126;
  }
  return res.exitCode;
}
