// Elevation on Windows: nothing is ever elevated here. A step that needs
// administrator rights works only in a run started from an Administrator
// terminal, so there is no consent question and the elevated command is
// the plain one.
#include "rootstep.h"

namespace zun::rootstep {

bool IsElevated() {
  // "net session" needs administrator rights; nothing is cached, so a
  // changed terminal is seen at once.
  proc::Cmd cmd;
  cmd.program = "net";
  cmd.args = {"session"};
  auto res = proc::Run(cmd);
  return res.started && res.exitCode == 0;
}

bool IsRoot() { return IsElevated(); }

Result<proc::Cmd> SudoCommand(const std::string& program, const std::vector<std::string>& args) {
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  return cmd;
}

Result<proc::Cmd> SudoCommandIsolated(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>&) {
  return SudoCommand(program, args);
}

Error ConfirmElevation(const std::string&) { return {}; }

// A file this run may not read needs another terminal, not another step.
Result<std::string> ReadTailPrivileged(const std::string& path, size_t) {
  return Fail(Errorf("cannot read %s: access denied", path));
}
Error ConfirmElevationAnew(const std::string&) { return {}; }

}  // namespace zun::rootstep
