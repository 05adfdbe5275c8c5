// Running zun.exe under wine from the Linux side: the launcher
// (tests/windows/launcher.cpp) sets what wine would otherwise rebuild for
// every program it starts from unix (PATH, USERPROFILE, ProgramData) and
// drops HOME. Paths reach zun.exe as Z:\... (wine's drive for /). "net" is
// a stand-in that says "not elevated" unless a test says otherwise: wine's
// own always says "Administrator".
// The Windows build's CTest names the programs: ZUN_WIN_BIN (zun.exe),
// ZUN_WIN_TOOLS (launcher, stand-ins), ZUN_WIN_BUILD (the build folder),
// ZUN_HOST_BIN (the Linux zun of this build).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "proc/proc.h"

namespace zun::e2e {

inline std::string required(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: run this from the Windows build's CTest");
  return v;
}

// wine shows the unix root as drive Z:.
inline std::string winPath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Runs a program with its output captured apart; input, when given, is its
// whole standard input (else the null device).
inline RunResult run(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& input = std::nullopt) {
  proc::Cmd c;
  c.program = program;
  c.args = args;
  if (input) {
    c.in = proc::Input::Bytes;
    c.input = *input;
  }
  c.out = proc::Output::Capture;
  c.err = proc::Output::Capture;
  auto r = proc::Run(c);
  return RunResult{r.out, r.errText, r.exitCode};
}

// A workspace for zun.exe: a home folder, a temporary folder and a folder
// of stand-ins first on its search path.
class WinSandbox {
 public:
  WinSandbox() {
    std::string base = "/tmp/zun-win-e2e-XXXXXX";
    root = mkdtemp(base.data());
    for (const char* sub : {"home", "tmp", "bin", "ProgramData"}) std::filesystem::create_directories(root + "/" + sub);
    StandIn("net", 2);
    vars = {
        {"USERPROFILE", winPath(root + "/home")},
        {"ProgramData", winPath(root + "/ProgramData")},
        {"TMPDIR", winPath(root + "/tmp")},
        {"PATH", winPath(root + "/bin") + ";C:\\windows\\system32;C:\\windows"},
        {"NO_COLOR", "1"},
    };
  }
  ~WinSandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  WinSandbox(const WinSandbox&) = delete;
  WinSandbox& operator=(const WinSandbox&) = delete;

  // A stand-in program of that name in the sandbox's bin folder, answering
  // with the exit status.
  void StandIn(const std::string& name, int exitCode) {
    std::filesystem::copy_file(required("ZUN_WIN_TOOLS") + "/standin.exe", root + "/bin/" + name + ".exe",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(root + "/bin/" + name + ".exit") << exitCode;
  }

  // Creates the folders that make a workspace count as initialised.
  void InitWorkspace(const std::string& zunHome) const {
    for (const char* sub : {"domains", "backups", "configs", "logs", "ssl"}) {
      std::filesystem::create_directories(zunHome + "/" + sub);
    }
  }

  // The arguments of wine for a Windows program run through the launcher
  // with the sandbox's variables.
  std::vector<std::string> launch(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> out = {required("ZUN_WIN_TOOLS") + "/launcher.exe"};
    for (const auto& [k, v] : vars) out.push_back(v ? k + "=" + *v : "-" + k);
    out.push_back("--");
    out.push_back(winPath(program));
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  RunResult Zun(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const {
    return run("wine", launch(required("ZUN_WIN_BIN"), args), input);
  }

  std::string root;
  // What the launcher sets for zun.exe; nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> vars;
};

}  // namespace zun::e2e
