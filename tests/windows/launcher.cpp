// Starts a program under wine with the environment the test asks for. wine
// rebuilds PATH, USERPROFILE and ProgramData (and keeps the unix HOME and
// TMPDIR) for every program it starts from unix; this program runs inside
// wine, so what it sets reaches its child as given.
//   launcher.exe NAME=VALUE... [-NAME...] -- program args...
// HOME is always dropped; "-NAME" removes a variable.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "proc/proc.h"
#include "win32/win32.h"

int wmain(int argc, wchar_t** argv) {
  int i = 1;
  SetEnvironmentVariableW(L"HOME", nullptr);
  for (; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--") {
      ++i;
      break;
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
