// What the end-to-end tests of the Windows build share: zun.exe runs under
// wine, started through the launcher (tests/windows/launcher.cpp), which
// sets the variables wine would otherwise rebuild (PATH, USERPROFILE,
// ProgramData) and drops HOME. Paths reach zun.exe as Z:\... (wine's drive
// for /). "net" is a stand-in that says "not elevated" unless a test says
// otherwise: wine's own always says "Administrator".
// Run from the Windows build's CTest, which names the programs:
// ZUN_WIN_BIN (zun.exe), ZUN_WIN_TOOLS (launcher, stand-ins), ZUN_WIN_BUILD
// (the build folder), ZUN_HOST_BIN (the Linux zun of this build).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace zun::e2e {

// The variable's value; throws when CTest did not set it.
std::string required(const char* name);

// wine shows the unix root as drive Z:.
std::string winPath(const std::string& unixPath);

// A workspace for zun.exe: a home folder, a temporary folder and a folder
// of stand-ins first on its search path.
class WinSandbox {
 public:
  WinSandbox();
  ~WinSandbox();
  WinSandbox(const WinSandbox&) = delete;
  WinSandbox& operator=(const WinSandbox&) = delete;

  // A stand-in program of that name in the sandbox's bin folder, answering
  // with the exit status.
  void StandIn(const std::string& name, int exitCode);
  // Creates the folders that make a workspace count as initialised.
  void InitWorkspace(const std::string& zunHome) const;
  // The arguments of wine for a Windows program run through the launcher
  // with the sandbox's variables.
  std::vector<std::string> launch(const std::string& program, const std::vector<std::string>& args) const;
  RunResult Zun(const std::vector<std::string>& args) const;

  std::string root;
  // What the launcher sets for zun.exe; nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> vars;
};

}  // namespace zun::e2e
