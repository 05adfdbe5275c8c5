// Running pm2: always with the program's pm2 home, never for root (a root
// pm2 daemon would own the processes and dump files of the operator's).
#include <cerrno>

#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "pm2.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

namespace zun::pm2 {

namespace {

// What is kept of `pm2 jlist`'s output: far above a list of thousands of
// processes.
constexpr size_t kListOutputLimit = 32 << 20;

constexpr const char* kRootRefusal = "do not run pm2 as root/Administrator; run this zun command as your normal user";

Error refuseRoot();

// pm2 with the pm2 home in its environment, replacing an inherited value.
// Never for root: nearly every pm2 command starts a daemon when none
// answers, and a root one would own the operator's processes.
Result<proc::Cmd> pm2Command(const std::vector<std::string>& args) {
  if (auto err = refuseRoot()) return Fail(err);
  if (auto err = EnsureHome()) return Fail(err);
  auto home = Home();
  if (!home) return Fail(home.error());
  proc::Cmd cmd;
  cmd.program = "pm2";
  cmd.args = args;
  cmd.env = {{"PM2_HOME", *home}};
  return cmd;
}

// The last non-blank line of pm2's output, trimmed. pm2 starts its daemon
// for every command, so a first run prints its banner and the daemon's start
// notices on standard output before the answer.
// Read from the end in place: a process list is large and one line.
std::string lastLine(std::string_view text) {
  while (true) {
    size_t nl = text.rfind('\n');
    auto trimmed = strfmt::TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
    if (!trimmed.empty()) return std::string(trimmed);
    if (nl == std::string_view::npos) return "";
    text = text.substr(0, nl);
  }
}

}  // namespace

Result<std::string> Home() {
  if (std::string env = osutil::Getenv("PM2_HOME"); !env.empty()) return env;
  std::string home = osutil::HomeDir();
  // A relative ".pm2" would put the daemon's sockets and dump file in
  // whatever folder the command happened to run from.
  if (home.empty()) return Fail(errors::New("cannot determine PM2_HOME: neither PM2_HOME nor HOME is set"));
  return pathutil::Join({home, ".pm2"});
}

Error EnsureHome() {
  auto home = Home();
  if (!home) return home.error();
  // pm2 keeps every service's environment (keys, database addresses) in
  // its dump file there: a folder of the operator's alone.
  if (auto err = osutil::MkdirAll(*home, 0700)) return Errorf("cannot create PM2_HOME: %s: %w", *home, err);
  return {};
}

namespace {
Error refuseRoot() {
  if (rootstep::IsRoot()) return errors::New(kRootRefusal);
  return {};
}
}  // namespace

Error RefuseRoot() { return refuseRoot(); }

Error Run(const std::vector<std::string>& args) {
  auto cmd = pm2Command(args);
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Inherit;
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  return proc::Run(*cmd).err;
}

std::pair<std::string, Error> RunCapture(const std::vector<std::string>& args) {
  auto cmd = pm2Command(args);
  if (!cmd) return {"", cmd.error()};
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Merge;
  auto res = proc::Run(*cmd);
  return {res.out, res.err};
}

Result<std::map<std::string, ProcessInfo>> List() {
  auto cmd = pm2Command({"jlist"});
  if (!cmd) return Fail(cmd.error());
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Capture;
  // Only the last line is read: a pm2 that floods notices before it costs
  // bounded memory (a list longer than this is refused, below).
  cmd->keepLast = kListOutputLimit;
  auto res = proc::Run(*cmd);
  if (res.err) return Fail(Errorf("pm2 jlist: %w", res.err));
  // Output longer than the limit comes back as "...\n" and its last bytes.
  // When no line starts within them, the list itself lost its start: say
  // so rather than report what the tail fails to parse as.
  if (res.out.size() > kListOutputLimit) {
    std::string_view kept = std::string_view(res.out).substr(res.out.size() - kListOutputLimit);
    size_t end = kept.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos || kept.rfind('\n', end) == std::string_view::npos) {
      return Fail(Errorf("pm2 jlist: the list is longer than %d MiB", static_cast<int64_t>(kListOutputLimit >> 20)));
    }
  }
  // The list is one line, after whatever notices pm2 printed first.
  return parseJlist(lastLine(res.out));
}

const Error ErrNotRunning = errors::New("pm2 is not running");

bool DaemonRunning() {
  auto home = Home();
  if (!home) return false;
  std::string endpoint = pathutil::Separator == '\\' ? std::string("\\\\.\\pipe\\rpc.sock")
                                                      : pathutil::Join({*home, "rpc.sock"});
  Error err = osutil::DialLocal(endpoint, 1000);
  // Only a socket that is not there, or that nobody listens on, tells of
  // a daemon that is down.
  return !err || !(errors::IsNotExist(err) || errors::IsErrno(err, ECONNREFUSED));
}

Result<std::map<std::string, ProcessInfo>> ListRunning() {
  if (!DaemonRunning()) return Fail(ErrNotRunning);
  return List();
}

Error Save() {
  // --force: an empty list is saved too, or the last app removed would
  // come back with the next resurrection (boot).
  if (auto err = Run({"save", "--force"})) return Errorf("pm2 save failed (dump file permissions?): %w", err);
  return {};
}

std::string Version() {
  if (rootstep::IsRoot()) return "installed (version not checked as root)";
  if (!osutil::Exists("pm2")) return "not found";
  proc::Cmd cmd;
  cmd.program = "pm2";
  // "--version", and "-v" alone, are read only once pm2 has reached (or
  // started) its daemon; "-v" before "--" is answered before that.
  cmd.args = {"-v", "--"};
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  std::string line = lastLine(proc::Run(cmd).out);
  return line.empty() ? "installed" : line;
}

}  // namespace zun::pm2
