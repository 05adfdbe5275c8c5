// The web servers on Windows: fixed folders under C:\nginx and C:\Apache24,
// executables by their ".exe" names, the control switches of nginx and
// httpd (no Homebrew), enabling by copying the host file, configured
// commands through cmd, no elevation (a step works when the whole run is
// elevated), and the running test from the task list.
#include "impl.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

namespace zun::hostprovider {

const ServerLayout& nginxLayout() {
  static const ServerLayout layout{
      .availableCandidates = {},
      .logCandidates = {},
      .fallbackAvailable = "C:\\nginx\\conf\\sites-available",
      .fallbackEnabled = "C:\\nginx\\conf\\sites-available",
      .fallbackLog = "C:\\nginx\\logs",
      .programNames = {"nginx.exe"},
      .programFallbacks = {"C:\\nginx\\nginx.exe"},
      .brewService = "",
      .processNames = {"nginx.exe"},
      .words = {.test = {"-t"}, .reload = {"-s", "reload"}, .start = {}, .view = {"-T"}},
      .runsInOwnFolder = true,
      .detachedStart = true,
      .retiringTitle = "",
      .systemService = "",
  };
  return layout;
}

const ServerLayout& apacheLayout() {
  static const ServerLayout layout{
      .availableCandidates = {},
      .logCandidates = {},
      .fallbackAvailable = "C:\\Apache24\\conf\\sites-available",
      .fallbackEnabled = "C:\\Apache24\\conf\\sites-available",
      .fallbackLog = "C:\\Apache24\\logs",
      .programNames = {"httpd.exe"},
      .programFallbacks = {"C:\\Apache24\\bin\\httpd.exe"},
      .brewService = "",
      .processNames = {"httpd.exe"},
      .words = {.test = {"configtest"},
                .reload = {"-k", "restart"},
                .start = {"-k", "start"},
                .view = {"-t", "-D", "DUMP_VHOSTS"}},
      .runsInOwnFolder = false,
      .detachedStart = false,
      .retiringTitle = "",
      .systemService = "",
  };
  return layout;
}

bool serverRunning(const ServerLayout& layout) { return processRunning(layout.processNames.front()); }

// The task list names no account here.
std::optional<WorkerIdentity> serverWorkers(const ServerLayout&) { return std::nullopt; }

std::optional<int64_t> serverMasterPID(const ServerLayout&) { return std::nullopt; }

// No pid file or process tree to tell a generation of workers by: a reload
// is done when its command returns.
std::optional<ServerGeneration> currentGeneration(const ServerLayout&, const std::string&) { return std::nullopt; }
std::optional<ForeignPidFile> foreignPidHolder(const ServerLayout&, const std::string&) { return std::nullopt; }
std::optional<MasterlessWorkers> masterlessServerWorkers(const ServerLayout&, const std::string&) {
  return std::nullopt;
}
Error awaitServerUp(const ServerLayout&, const std::string&, const std::string&) { return {}; }

Error awaitNewGeneration(const std::string&, const ServerLayout&, const std::string&, const ServerGeneration&) {
  return {};
}

bool processRunning(const std::string& imageName) {
  proc::Cmd cmd;
  cmd.program = "tasklist";
  cmd.args = {"/FI", "IMAGENAME eq " + imageName};
  cmd.out = proc::Output::Capture;
  auto res = proc::Run(cmd);
  return !res.err && res.out.find(imageName) != std::string::npos;
}

// A step works when the whole run is elevated; nothing asks for more.
bool serverBelongsToRoot(const std::string&) { return false; }
bool serverReadsAsRoot(const std::string&) { return false; }

Result<proc::Cmd> controlCommand(const ServerLayout& layout, const std::string& program,
                                 const std::vector<std::string>& args, bool) {
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  if (layout.runsInOwnFolder) cmd.dir = pathutil::Dir(program);
  return cmd;
}

// No step is elevated here, and the server's folders are its own.
Result<proc::Cmd> isolatedCommand(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>&) {
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  return cmd;
}

Result<proc::Cmd> boundedTestCommand(const ServerLayout& layout, const std::string& program,
                                     const std::vector<std::string>& args, bool elevated,
                                     const std::optional<std::vector<std::string>>& isolated) {
  auto cmd = isolated ? isolatedCommand(program, args, *isolated) : controlCommand(layout, program, args, elevated);
  if (cmd) cmd->timeoutMs = kConfigTestSeconds * 1000 + 5000;
  return cmd;
}

Error runServerProgram(const ServerLayout& layout, const std::string&, const std::string& program,
                       const std::vector<std::string>& args, bool start, bool elevated) {
  auto cmd = controlCommand(layout, program, args, elevated);
  if (!cmd) return cmd.error();
  if (start && layout.detachedStart) return proc::StartDetached(*cmd);
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  return proc::Run(*cmd).err;
}

bool enabledEntriesAreLinks() { return false; }

Error placeEnabledEntry(const std::string& siteFile, const std::string& enabledFile) {
  auto data = readConfigFile(siteFile);
  if (!data) return data.error();
  return osutil::WriteFilePrivileged(enabledFile, *data);
}

// "/S" with the line in quotes: cmd drops the outer quotes and runs the rest
// as typed, so quoted paths inside the configured line keep their quotes.
proc::Cmd shellCommand(const std::string& line) {
  proc::Cmd cmd;
  cmd.program = "cmd";
  cmd.args = {"/S", "/C", "\"" + line + "\""};
  return cmd;
}

Error shellRun(const std::string& command) {
  proc::Cmd cmd = shellCommand(command);
  return runTerminal(cmd.program, cmd.args);
}

Error runSudo(const std::string& name, const std::vector<std::string>& args) { return runTerminal(name, args); }

Error symlinkElevated(const std::string& target, const std::string& link) {
  return runSudo("ln", {"-s", "--", target, link});
}

const std::vector<std::string> unixPHPFPMSockets = {};

}  // namespace zun::hostprovider
