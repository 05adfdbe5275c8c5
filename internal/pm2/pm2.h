// pm2, the process manager of node, go and python services: the per-domain
// ecosystem file zun.config.json (0600: it holds the services' environment),
// the runner that starts pm2 with a fixed pm2 home (PM2_HOME, else ~/.pm2),
// and the decoded process list (ProcessInfo, with the error log pm2 writes and
// the PORT the process was started with).
//
// Entry points: WriteEcosystem, EnsureHome, Run (on the terminal), RunCapture,
// List, ListRunning, DaemonRunning, Save, Version.
//
// Invariants:
// - Nearly every pm2 command starts a daemon when none answers (--version too,
//   so Version asks `pm2 -v --`): commands that only look ask DaemonRunning
//   first (its socket, on Windows its pipe) and read through ListRunning,
//   which answers ErrNotRunning without asking pm2.
// - pm2 never runs as root: Run refuses.
// - Save saves an empty list too, so a removed app never comes back at boot.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domainmodel/store.h"
#include "errors/errors.h"
#include "jsonio/jsonio.h"

namespace zun::pm2 {

// One app of the ecosystem file; written with pm2's own keys in this order.
struct App {
  std::string Name;
  std::string Cwd;
  std::string Script;
  std::string Interpreter;  // empty: the key is left out (node)
  int Instances = 1;
  std::string ExecMode = "fork";
  bool Autorestart = true;
  bool Watch = false;
  std::map<std::string, std::string> Env;  // keys in sorted order
};

struct Ecosystem {
  std::vector<App> Apps;
};

jsonio::Value ToJSON(const App& app);
jsonio::Value ToJSON(const Ecosystem& eco);

// The pm2 process name of a service: "zun_<domain>_<service>".
std::string Name(const std::string& domain, const std::string& service);
// <domain folder>/zun.config.json
std::string EcosystemPath(const std::string& domainDir);
// The apps of a domain's enabled node, go and python services, in record order.
Ecosystem EcosystemFor(const domainmodel::Store& store, const domainmodel::ServicesConfig& services);
// Rebuilds the domain's ecosystem file from its service records. The file
// holds the services' environment, so only its owner may read it.
Error WriteEcosystem(const domainmodel::Store& store, const std::string& domain);

// The pm2 home folder: PM2_HOME when set and not empty, else <home>/.pm2;
// an error when there is no home folder either.
Result<std::string> Home();
Error EnsureHome();

// The refusal Run gives the root account; none for anyone else.
Error RefuseRoot();
// pm2 attached to the terminal; refused for root.
Error Run(const std::vector<std::string>& args);
// pm2 with standard output and error captured together; the text is kept
// also when the run fails.
std::pair<std::string, Error> RunCapture(const std::vector<std::string>& args);

// One pm2 process as the program sees it.
struct ProcessInfo {
  std::string Name;
  int64_t PID = 0;
  std::string Status;
  std::chrono::milliseconds Uptime{0};
  int64_t Restarts = 0;
  double CPUPercent = 0;
  int64_t MemoryBytes = 0;
  // The error log pm2 writes for the process (pm2_env.pm_err_log_path).
  std::string ErrLogPath;
  // Its output log (pm2_env.pm_out_log_path).
  std::string OutLogPath;
  // The PORT of the environment pm2 started it with (pm2_env.env.PORT),
  // "" when it has none.
  std::string EnvPort;
  // The environment pm2 gives the process: pm2_env's own upper-case
  // variables (what the last start with --update-env left), pm2_env.env's
  // over them; string values only.
  std::map<std::string, std::string> Env;
  // When pm2 last started it (pm2_env.pm_uptime, ms since the epoch; 0
  // when unknown): a list read earlier still dates the start right.
  int64_t StartedMs = 0;
  // The exit code of its last exit (pm2_env.exit_code); none before its
  // first exit or where a signal ended it.
  std::optional<int64_t> ExitCode;
  // The launch pm2 keeps for it, from whatever started it last (zun's
  // ecosystem file, or the operator's own pm2 start/restart): the runtime's
  // arguments (pm2_env.node_args and interpreter_args, each once), whether
  // pm2 watches files for it (pm2_env.watch) and what it watches (the paths
  // given, else its folder, pm2_env.pm_cwd).
  std::vector<std::string> RuntimeArgs;
  bool Watch = false;
  std::vector<std::string> WatchPaths;
  std::string Cwd;
};

// `pm2 jlist`, decoded: process name -> process (a later duplicate wins).
// Like nearly every pm2 command, it starts a daemon when none answers.
Result<std::map<std::string, ProcessInfo>> List();

// The identity of ListRunning's error when pm2's daemon is not running.
extern const Error ErrNotRunning;
// Whether pm2's daemon answers: its socket (<pm2 home>/rpc.sock; on
// Windows the pipe \\.\pipe\rpc.sock, which pm2 names so there) takes a
// connection. A socket that cannot be asked (no permission) counts as
// answering.
bool DaemonRunning();
// List of a daemon that runs, for the commands that only look: they never
// start one. ErrNotRunning ("pm2 is not running") when none answers.
Result<std::map<std::string, ProcessInfo>> ListRunning();
// `pm2 save --force`: the list as it is, an empty one included.
Error Save();
// pm2's version line for reports (`pm2 -v --`, which starts no daemon).
std::string Version();

// Decodes a process list; nowMs is the current time in milliseconds since
// the epoch, taken once by the caller.
Result<std::map<std::string, ProcessInfo>> parseJlist(std::string_view text, int64_t nowMs);
Result<std::map<std::string, ProcessInfo>> parseJlist(std::string_view text);

// The process names of a captured `pm2 jlist`: the non-empty names in list
// order; none when the text is not a JSON array of objects.
std::vector<std::string> parsePM2List(std::string_view text);
// Those names that begin with "zun_".
std::vector<std::string> zunPM2Names(std::string_view text);
// Those names that begin with "zun_" and no longer name a recorded service.
std::vector<std::string> orphanPM2Names(std::string_view text, const domainmodel::Store& store);

}  // namespace zun::pm2
