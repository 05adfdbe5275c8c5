// A stand-in for a database tool (mysqldump, pg_dump, the listing clients,
// sqlpackage), copied under the tool's name into the folder where the
// lookup expects it. Each run appends one JSON line to <name>.calls beside
// it: argv, the NAMES of its environment (never the values), and the names
// of the variables whose value is the secret in <name>.secret, with whether
// any argument holds that secret. It prints <name>.out (the fixed dump or
// listing) on standard output, or, given "/TargetFile:<path>", writes it to
// that file as an export tool does; then exits with <name>.exit (0 without).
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
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string exe = narrow(self);
  std::string base = exe.substr(0, exe.size() - 4);  // without ".exe"
  bool found = false;
  std::string secret = readAll(base + ".secret", &found);

  std::string record = "{\"argv\":[";
  std::string target;
  bool secretInArgs = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = narrow(argv[i]);
    record += (i ? "," : "") + json(a);
    if (a.rfind("/TargetFile:", 0) == 0) target = a.substr(12);
    if (!secret.empty() && a.find(secret) != std::string::npos) secretInArgs = true;
  }
  record += "],\"env\":[";
  std::string holders;
  wchar_t* env = GetEnvironmentStringsW();
  bool first = true;
  for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
    std::string entry = narrow(p);
    // Entries such as "=C:=C:\x" belong to the system, not to a variable.
    size_t eq = entry.find('=', 1);
    std::string name = entry.substr(0, eq);
    record += (first ? "" : ",") + json(name);
    first = false;
    if (!secret.empty() && eq != std::string::npos && entry.substr(eq + 1) == secret) {
      holders += (holders.empty() ? "" : ",") + json(name);
    }
  }
  if (env) FreeEnvironmentStringsW(env);
  record += "],\"secretIn\":[" + holders + "],\"secretInArgs\":" + (secretInArgs ? "true" : "false") + "}\n";
  {
    std::ofstream calls(base + ".calls", std::ios::binary | std::ios::app);
    calls << record;
  }

  std::string out = readAll(base + ".out", &found);
  if (!target.empty()) {
    std::ofstream(target, std::ios::binary) << out;
  } else {
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  std::string code = readAll(base + ".exit", &found);
  return found ? std::atoi(code.c_str()) : 0;
}
