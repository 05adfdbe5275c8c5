// A stand-in for a program that cannot run under wine or must answer as the
// test says. Copied under the name of the program it replaces (net.exe,
// tool.exe, ...); each run appends one JSON record to <name>.calls beside
// it: the command line as the system gave it, argv as the C runtime split
// it, the working folder, the environment, whether the handles named by
// "--probe-handle=<value>" arguments are open in it, and, with the argument
// "--read-stdin", the size of its standard input (which it also echoes). It then prints
// <name>.out and <name>.err when they exist and exits with the number in
// <name>.exit (0 without one).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tool_record.h"

using standin::json;
using standin::narrow;
using standin::readAll;

int wmain(int argc, wchar_t** argv) {
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string exe = narrow(self);
  std::string base = exe.substr(0, exe.size() - 4);  // without ".exe"

  std::string record = "{\"cmdline\":" + json(narrow(GetCommandLineW())) + ",\"argv\":[";
  std::string probes;
  for (int i = 0; i < argc; ++i) {
    std::string a = narrow(argv[i]);
    record += (i ? "," : "") + json(a);
    if (a.rfind("--probe-handle=", 0) == 0) {
      auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(a.substr(15))));
      DWORD flags = 0;
      probes += std::string(probes.empty() ? "" : ",") + (GetHandleInformation(h, &flags) ? "true" : "false");
    }
  }
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  record += "],\"cwd\":" + json(narrow(cwd)) + ",\"env\":[";
  wchar_t* env = GetEnvironmentStringsW();
  bool first = true;
  for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
    record += (first ? "" : ",") + json(narrow(p));
    first = false;
  }
  if (env) FreeEnvironmentStringsW(env);
  record += "],\"handles\":[" + probes + "]";
  std::string input;
  for (int i = 1; i < argc; ++i) {
    if (std::wstring(argv[i]) != L"--read-stdin") continue;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) input.append(buf, n);
    record += ",\"stdin\":" + std::to_string(input.size());
  }
  record += "}\n";
  {
    std::ofstream calls(base + ".calls", std::ios::binary | std::ios::app);
    calls << record;
  }

  std::fwrite(input.data(), 1, input.size(), stdout);
  bool found = false;
  std::string out = readAll(base + ".out", &found);
  if (found) std::fwrite(out.data(), 1, out.size(), stdout);
  std::string err = readAll(base + ".err", &found);
  if (found) std::fwrite(err.data(), 1, err.size(), stderr);
  std::string code = readAll(base + ".exit", &found);
  return found ? std::atoi(code.c_str()) : 0;
}
