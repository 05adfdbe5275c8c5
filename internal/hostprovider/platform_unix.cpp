// What differs by platform: the built-in folders and programs of each web
// server (Homebrew first, the Debian layout when no Homebrew folder exists),
// the shells and elevated commands the providers run, enabling by link, and
// the running test from the process table.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "impl.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "osutil/stream.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "procfs/procfs.h"
#include "strfmt/strfmt.h"

namespace zun::hostprovider {

const ServerLayout& nginxLayout() {
  static const ServerLayout layout{
      .availableCandidates = {"/opt/homebrew/etc/nginx/servers", "/usr/local/etc/nginx/servers"},
      .logCandidates = {"/opt/homebrew/var/log/nginx", "/usr/local/var/log/nginx"},
      .fallbackAvailable = "/etc/nginx/sites-available",
      .fallbackEnabled = "/etc/nginx/sites-enabled",
      .fallbackLog = "/var/log/nginx",
      .programNames = {"nginx"},
      .programFallbacks = {"/usr/sbin/nginx", "/sbin/nginx", "/usr/local/sbin/nginx", "/usr/local/bin/nginx",
                           "/opt/homebrew/bin/nginx", "/opt/homebrew/sbin/nginx"},
      .brewService = "nginx",
      .processNames = {"nginx"},
      .words = {.test = {"-t"}, .reload = {"-s", "reload"}, .start = {}, .view = {"-T"}},
      .retiringTitle = "worker process is shutting down",
      .systemService = "nginx",
  };
  return layout;
}

const ServerLayout& apacheLayout() {
  static const ServerLayout layout{
      .availableCandidates = {"/opt/homebrew/etc/httpd/servers", "/usr/local/etc/httpd/servers"},
      .logCandidates = {"/opt/homebrew/var/log/httpd", "/usr/local/var/log/httpd"},
      .fallbackAvailable = "/etc/apache2/sites-available",
      .fallbackEnabled = "/etc/apache2/sites-enabled",
      .fallbackLog = "/var/log/apache2",
      .programNames = {"apachectl", "apache2ctl", "httpd"},
      .programFallbacks = {"/usr/sbin/apachectl", "/usr/local/bin/apachectl", "/opt/homebrew/bin/apachectl",
                           "/usr/sbin/apache2ctl", "/usr/sbin/httpd", "/usr/local/sbin/httpd",
                           "/opt/homebrew/bin/httpd"},
      .brewService = "httpd",
      .processNames = {"apache2", "httpd"},
      .words = {.test = {"configtest"},
                .reload = {"graceful"},
                .start = {"start"},
                .view = {"-t", "-D", "DUMP_VHOSTS"}},
      .retiringTitle = "",
      .systemService = "apache2",
  };
  return layout;
}

bool serverRunning(const ServerLayout& layout) {
  if (osutil::Exists("brew")) return brewServiceStarted(layout.brewService);
  return masterProcessRunning(layout.processNames);
}

bool serverBelongsToRoot(const std::string& sitesAvailable) {
  if (rootstep::IsRoot()) return false;
  std::string dir = sitesAvailable;
  while (!dir.empty()) {
    if (auto info = osutil::Stat(dir)) return info->uid == 0;
    std::string parent = pathutil::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return false;
}

namespace {

// The question, when this step asks it, names the whole command.
Result<proc::Cmd> elevatedCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  if (auto err = rootstep::ConfirmElevation("run '" + strfmt::EscapeControls(strfmt::Join(words, " ")) + "'")) {
    return Fail(err);
  }
  return rootstep::SudoCommand(program, args);
}

}  // namespace

bool serverReadsAsRoot(const std::string& sitesAvailable) {
  return !sitesAvailable.empty() && !rootstep::NonRootCanChange(sitesAvailable);
}

Result<proc::Cmd> controlCommand(const ServerLayout&, const std::string& program, const std::vector<std::string>& args,
                                 bool elevated) {
  if (elevated) return elevatedCommand(program, args);
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  return cmd;
}

Result<proc::Cmd> isolatedCommand(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& folders) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  // Its pid file and logs go to folders of its own that vanish with it.
  if (auto err = rootstep::ConfirmElevation("run '" + strfmt::EscapeControls(strfmt::Join(words, " ")) +
                                            "' (it only reads the configuration and writes nothing)")) {
    return Fail(err);
  }
  return rootstep::SudoCommandIsolated(program, args, folders);
}

Result<proc::Cmd> boundedTestCommand(const ServerLayout& layout, const std::string& program,
                                     const std::vector<std::string>& args, bool elevated,
                                     const std::optional<std::vector<std::string>>& isolated) {
  if (!elevated) {
    auto cmd = controlCommand(layout, program, args, false);
    if (cmd) cmd->timeoutMs = kConfigTestSeconds * 1000 + 5000;
    return cmd;
  }
  std::vector<std::string> shown = {program};
  shown.insert(shown.end(), args.begin(), args.end());
  std::string step = "run '" + strfmt::EscapeControls(strfmt::Join(shown, " ")) + "'";
  if (isolated) step += " (it only reads the configuration and writes nothing)";
  if (auto err = rootstep::ConfirmElevation(step)) return Fail(err);
  std::string timeout = rootstep::RootProgram("timeout");
  if (timeout.empty()) {
    return Fail(Errorf("no timeout program that only root can change was found (coreutils installs "
                       "/usr/bin/timeout); zun does not run %s's test with root rights without a time limit",
                       program));
  }
  std::vector<std::string> words = {"--kill-after=5", std::to_string(kConfigTestSeconds), program};
  words.insert(words.end(), args.begin(), args.end());
  return isolated ? rootstep::SudoCommandIsolated(timeout, words, *isolated) : rootstep::SudoCommand(timeout, words);
}

proc::Cmd shellCommand(const std::string& line) {
  proc::Cmd cmd;
  cmd.program = "bash";
  cmd.args = {"-lc", line};
  return cmd;
}

namespace {

// How long a run that is root itself lets the server's test or reload take.
constexpr int kRootStepSeconds = 60;

// The server, as root, opens each host's pair where it lies in the
// operator's workspace: a named pipe the operator's account puts there
// would block it, and this run with it, for good. Root's own runs (the
// renewal hook) therefore bound the step with root's timeout; ordinary
// runs and their sudo steps are left as they are.
Error runBoundedForRoot(proc::Cmd cmd) {
  std::string step = strfmt::EscapeControls(proc::CommandLine(cmd));
  std::string timeout = rootstep::RootProgram("timeout");
  if (timeout.empty()) {
    return Errorf("no timeout program that only root can change was found (coreutils installs /usr/bin/timeout); "
                  "zun does not run %s with root rights without a time limit; nothing was reloaded",
                  step);
  }
  cmd.args.insert(cmd.args.begin(), {"--kill-after=10", std::to_string(kRootStepSeconds), cmd.program});
  cmd.program = timeout;
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  cmd.keepLast = 64 << 10;
  auto started = std::chrono::steady_clock::now();
  auto res = proc::Run(cmd);
  if (!res.out.empty() && res.err) osutil::FdWriter(2).Write(res.out);
  // timeout's statuses when the bound ended the step (124, or 137 after
  // the kill) are also a program's own (an out-of-memory kill gives 137):
  // only a step that ran into the bound is told as one, and the bound
  // cannot have ended a step that ended before it.
  if ((res.exitCode == 124 || res.exitCode == 137) &&
      std::chrono::steady_clock::now() - started >= std::chrono::seconds(kRootStepSeconds)) {
    return Errorf("%s did not finish within %d s (a file it opens may be a named pipe that nothing writes); nothing "
                  "was reloaded",
                  step, kRootStepSeconds);
  }
  return res.err;
}

// How long a server's start may take. A start can wait on a question no
// one answers: Debian's apache asks for an encrypted key's passphrase
// through a dialog that waits for good when there is no terminal.
constexpr int kStartSeconds = 30;

// The start runs under timeout, inside sudo where the step is root's, so
// that the bound ends the whole process group (the server and the dialog
// it runs) with the rights they run with. Its input is the null device.
Error runBoundedStart(const ServerLayout& layout, const std::string& name, const std::string& program,
                      const std::vector<std::string>& args, bool elevated) {
  std::string timeout = rootstep::RootProgram("timeout");
  if (timeout.empty()) {
    return Errorf("no timeout program that only root can change was found (coreutils installs /usr/bin/timeout); "
                  "zun does not start %s without a time limit",
                  name);
  }
  std::vector<std::string> words = {"--kill-after=5", std::to_string(kStartSeconds), program};
  words.insert(words.end(), args.begin(), args.end());
  Result<proc::Cmd> cmd = proc::Cmd{};
  if (elevated) {
    // The question names the start itself; the bound is zun's own.
    auto asked = elevatedCommand(program, args);
    if (!asked) return asked.error();
    cmd = rootstep::SudoCommand(timeout, words);
  } else {
    cmd = controlCommand(layout, timeout, words, false);
  }
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Null;
  // A starting server that keeps standard error would hold a captured
  // stream open for as long as it runs.
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  auto started = std::chrono::steady_clock::now();
  auto res = proc::Run(*cmd);
  if ((res.exitCode == 124 || res.exitCode == 137) &&
      std::chrono::steady_clock::now() - started >= std::chrono::seconds(kStartSeconds)) {
    return Errorf("%s did not start within %ds (it may be waiting for a key's passphrase); the start was ended",
                  name, kStartSeconds);
  }
  return res.err;
}

}  // namespace

Error runServerProgram(const ServerLayout& layout, const std::string& name, const std::string& program,
                       const std::vector<std::string>& args, bool start, bool elevated) {
  if (start) return runBoundedStart(layout, name, program, args, elevated);
  auto cmd = controlCommand(layout, program, args, elevated);
  if (!cmd) return cmd.error();
  if (!elevated && rootstep::IsRoot()) return runBoundedForRoot(*cmd);
  return runQuiet(*cmd);
}

namespace {

Error symlinkOnce(const std::string& target, const std::string& link) {
  Error err;
  do {
    err = osutil::Symlink(target, link);
  } while (err && errors::IsErrno(err, EINTR));
  return err;
}

// Beside an enabled entry, the name its replacement is made under: one per
// entry, so the next enabling of the host clears what a stopped run left.
// A hidden name, which the servers' include patterns never match.
std::string replacementName(const std::string& enabledFile) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : pathutil::Base(enabledFile)) hash = (hash ^ c) * 1099511628211ull;
  return pathutil::Join({pathutil::Dir(enabledFile), strfmt::Sprintf(".zun-tmp-link-%016x", hash)});
}

}  // namespace

bool enabledEntriesAreLinks() { return true; }

Error placeEnabledEntry(const std::string& siteFile, const std::string& enabledFile) {
  // An entry that already links to the file is what enabling makes: a
  // rewrite of an enabled host (a certificate added) changes nothing here.
  if (auto target = osutil::Readlink(enabledFile); target && *target == siteFile) return {};
  // Another entry is replaced in one step, by a link made beside it and
  // renamed over it: no instant leaves the host without an entry.
  Error err = symlinkOnce(siteFile, enabledFile);
  if (errors::IsErrno(err, EEXIST)) {
    std::string beside = replacementName(enabledFile);
    osutil::Remove(beside);  // a stopped run's; what stays there fails the link below
    err = symlinkOnce(siteFile, beside);
    if (!err) {
      err = osutil::Rename(beside, enabledFile);
      if (err) osutil::Remove(beside);
    }
  }
  if (!err) return {};
  // Root's enabled folder: "ln -sfT" replaces an entry in one step too.
  if (!errors::IsPermission(err)) return err;
  return rootstep::SymlinkElevated(siteFile, enabledFile);
}

Error Provider::CleanupZunBrokenSymlinks() const {
  std::string dir = impl_->sitesEnabled();
  auto entries = osutil::ReadDir(dir);
  if (!entries) return {};
  for (const auto& e : *entries) {
    if (e.name != impl_->defaultConfigName() && !isHostFileName(e.name)) continue;
    std::string path = pathutil::Join({dir, e.name});
    auto info = osutil::Lstat(path);
    if (!info || !info->isSymlink) continue;
    auto target = osutil::Stat(path);
    if (!target && errors::IsNotExist(target.error())) osutil::Remove(path);
  }
  return {};
}

namespace {

bool named(const std::vector<std::string>& names, const std::string& comm) {
  return std::find(names.begin(), names.end(), comm) != names.end();
}

// The master is the live process of the server whose parent is not one of
// the server's own processes (workers are its children).
std::optional<procfs::Pid> masterPID(const std::vector<procfs::Stat>& processes,
                                     const std::vector<std::string>& names) {
  for (const auto& e : processes) {
    auto parent = procfs::ReadStat(e.ppid);
    if (!parent || !named(names, parent->comm)) return e.pid;
  }
  return std::nullopt;
}

}  // namespace

bool masterProcessRunning(const std::vector<std::string>& names) {
  return masterPID(procfs::Named(names), names).has_value();
}

// A worker is a child of the master; a master without one serves itself.
// Only a master that root or this account runs counts: any account may
// name a program nginx, and the workers' group is given to pool sockets.
namespace {

std::vector<procfs::Stat> trustedProcesses(const std::vector<procfs::Stat>& processes) {
  std::vector<procfs::Stat> trusted;
  for (const auto& entry : processes) {
    auto ids = procfs::ReadIDs(entry.pid);
    if (ids && (ids->realUID == 0 || ids->realUID == osutil::Getuid())) trusted.push_back(entry);
  }
  return trusted;
}

WorkerIdentity identity(const procfs::IDs& ids) { return {ids.uid, ids.gid, ids.groups}; }

}  // namespace

std::optional<int64_t> serverMasterPID(const ServerLayout& layout) {
  return masterPID(trustedProcesses(procfs::Named(layout.processNames)), layout.processNames);
}

std::optional<WorkerIdentity> serverWorkers(const ServerLayout& layout) {
  // A child that a reload has just forked runs as root's master until it
  // drops to the workers' account: it is not taken for them while it has
  // not, for a short while (a server whose workers do run as root is one).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    auto processes = procfs::Named(layout.processNames);
    auto master = masterPID(trustedProcesses(processes), layout.processNames);
    if (!master) return std::nullopt;
    auto masterIds = procfs::ReadIDs(*master);
    bool rootMaster = masterIds && masterIds->uid == 0;
    bool undropped = false;
    for (const auto& e : processes) {
      if (e.ppid != *master) continue;
      auto ids = procfs::ReadIDs(e.pid);
      if (!ids) continue;
      if (rootMaster && ids->uid == 0) {
        undropped = true;
        continue;
      }
      return identity(*ids);
    }
    if (!undropped || std::chrono::steady_clock::now() >= deadline) {
      if (!masterIds) return std::nullopt;
      return identity(*masterIds);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

constexpr auto kReloadWait = std::chrono::seconds(10);
constexpr auto kReloadPoll = std::chrono::milliseconds(20);
constexpr auto kGoneGrace = std::chrono::milliseconds(500);

// The live children of a process with their starts.
std::vector<std::pair<std::string, std::string>> childrenOf(procfs::Pid pid) {
  std::vector<std::pair<std::string, std::string>> out;
  for (procfs::Pid child : procfs::Children(pid)) {
    if (auto e = procfs::ReadStat(child)) out.emplace_back(std::to_string(child), std::to_string(e->startTicks));
  }
  return out;
}

// Whether the process of before still takes connections: it runs under
// the same start time and has not taken the retiring title.
bool stillServing(const std::pair<std::string, std::string>& before, const std::string& retiringTitle) {
  procfs::Pid pid = std::atoll(before.first.c_str());
  auto e = procfs::ReadStat(pid);
  if (!e || !e->Live() || std::to_string(e->startTicks) != before.second) return false;
  if (retiringTitle.empty()) return true;
  auto cmdline = procfs::CommandLine(pid);
  return !cmdline || cmdline->find(retiringTitle) == std::string::npos;
}

}  // namespace

std::optional<ServerGeneration> currentGeneration(const ServerLayout& layout, const std::string& pidFile) {
  if (pidFile.empty()) return std::nullopt;
  auto text = osutil::ReadRegularFile(pidFile, 64);
  if (!text) return std::nullopt;
  std::string pid(strfmt::TrimSpace(*text));
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  auto master = procfs::ReadStat(std::atoll(pid.c_str()));
  if (!master || !master->Live() || !named(layout.processNames, master->comm)) return std::nullopt;
  return ServerGeneration{{pid, std::to_string(master->startTicks)}, childrenOf(master->pid)};
}

std::optional<ForeignPidFile> foreignPidHolder(const ServerLayout& layout, const std::string& pidFile) {
  if (pidFile.empty()) return std::nullopt;
  auto text = osutil::ReadRegularFile(pidFile, 64);
  if (!text) return std::nullopt;
  std::string pid(strfmt::TrimSpace(*text));
  if (pid.empty() || pid.size() > 18 || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  auto holder = procfs::ReadStat(std::atoll(pid.c_str()));
  if (!holder || !holder->Live() || named(layout.processNames, holder->comm)) return std::nullopt;
  return ForeignPidFile{pidFile, holder->pid, holder->comm};
}

std::optional<MasterlessWorkers> masterlessServerWorkers(const ServerLayout& layout, const std::string& pidFile) {
  if (pidFile.empty()) return std::nullopt;
  auto text = osutil::ReadRegularFile(pidFile, 64);
  if (!text) return std::nullopt;
  std::string pid(strfmt::TrimSpace(*text));
  if (pid.empty() || pid.size() > 18 || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (auto master = procfs::ReadStat(std::atoll(pid.c_str()));
      master && master->Live() && named(layout.processNames, master->comm)) {
    return std::nullopt;
  }
  MasterlessWorkers out{pidFile, std::atoll(pid.c_str()), {}, false};
  for (const auto& e : procfs::Named(layout.processNames)) {
    if (!e.Live()) continue;
    auto parent = procfs::ReadStat(e.ppid);
    if (parent && named(layout.processNames, parent->comm)) continue;
    // A master the pid file does not name (another instance) is no orphan.
    auto cmdline = procfs::CommandLine(e.pid);
    if (!cmdline || cmdline->find("master process") != std::string::npos) return std::nullopt;
    if (cmdline->find(" process") == std::string::npos) return std::nullopt;
    out.workers.push_back(e.pid);
    auto ids = procfs::ReadIDs(e.pid);
    if (!ids || ids->realUID != osutil::Getuid()) out.othersAccount = true;
  }
  if (out.workers.empty()) return std::nullopt;
  return out;
}

namespace {

// Something accepts a TCP connection on the port over a loopback address.
bool loopbackAccepts(int port) {
  for (bool v6 : {false, true}) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t errLen = sizeof err;
      ok = poll(&p, 1, 500) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
    }
    close(fd);
    if (ok) return true;
  }
  return false;
}

// How long a started server may take to run and take connections.
constexpr std::chrono::seconds kUpWait{10};

}  // namespace

Error awaitServerUp(const ServerLayout& layout, const std::string& name, const std::string& pidFile) {
  auto deadline = std::chrono::steady_clock::now() + kUpWait;
  std::vector<int> ports;
  while (true) {
    // The ports are the master's own, where its descriptors are ours to
    // read (a root master's are not an operator's); a server with no site
    // yet listens on none, and one whose ports cannot be told counts once
    // its master runs.
    ports.clear();
    auto master = serverMasterPID(layout);
    if (master) {
      if (auto known = procfs::TreeListeningPorts(*master)) ports = *known;
      if (ports.empty() || std::any_of(ports.begin(), ports.end(), loopbackAccepts)) return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (auto other = foreignPidHolder(layout, pidFile)) {
    return Errorf("%s is not running, and its pid file %s names pid %d, which is another program (%s): its start took "
                  "that for a running %s; remove the file (sudo rm %s), then: zun run",
                  name, other->file, other->pid, other->program, name, other->file);
  }
  if (!serverMasterPID(layout)) {
    return Errorf("%s is not running %ds after its start (no master process; its error log says why)", name,
                  static_cast<int>(kUpWait.count()));
  }
  std::vector<std::string> listed;
  for (int port : ports) listed.push_back(std::to_string(port));
  return Errorf("%s runs, but nothing accepts connections on loopback port %s %ds after its start", name,
                strfmt::Join(listed, ", "), static_cast<int>(kUpWait.count()));
}

Error awaitNewGeneration(const std::string& server, const ServerLayout& layout, const std::string& pidFile,
                         const ServerGeneration& before) {
  // A master without workers serves itself: there is no generation to
  // tell apart.
  if (before.workers.empty()) return {};
  auto old = before.workers;
  auto has = [](const std::vector<std::pair<std::string, std::string>>& list,
                const std::pair<std::string, std::string>& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  auto deadline = std::chrono::steady_clock::now() + kReloadWait;
  // When the server was first seen gone; the epoch while it is there.
  std::chrono::steady_clock::time_point goneSince{};
  while (true) {
    auto now = currentGeneration(layout, pidFile);
    bool fresh = false;
    if (now) {
      // A restart brings a master of its own; the one before goes too.
      if (now->master != before.master && !has(old, before.master)) old.push_back(before.master);
      for (const auto& w : now->workers) fresh = fresh || !has(old, w);
    }
    bool oldServing = std::any_of(old.begin(), old.end(), [&](const auto& p) {
      return stillServing(p, layout.retiringTitle);
    });
    if (fresh && !oldServing) return {};
    // No master left, nor a worker of before: nothing is there to load
    // the configuration (a master between its exit and its successor's
    // start is given a moment).
    if (!now && !oldServing && !masterProcessRunning(layout.processNames)) {
      auto t = std::chrono::steady_clock::now();
      if (goneSince == std::chrono::steady_clock::time_point{}) goneSince = t;
      if (t - goneSince >= kGoneGrace) {
        return Errorf("%s is not running after the reload: no %s process is left (its error log says why)", server,
                      server);
      }
    } else {
      goneSince = {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Workers of before that still finish long requests once a new
      // generation has taken over take no new ones.
      if (fresh) return {};
      return Errorf("%s still runs the workers of its previous configuration %ds after the reload, so it has not "
                    "loaded the new one (its error log says why)",
                    server, static_cast<int64_t>(kReloadWait.count()));
    }
    std::this_thread::sleep_for(kReloadPoll);
  }
}

Error shellRun(const std::string& command) { return runQuiet(shellCommand(command)); }

Error runSudo(const std::string& name, const std::vector<std::string>& args) {
  auto cmd = elevatedCommand(name, args);
  if (!cmd) return cmd.error();
  return runQuiet(*cmd);
}

Error symlinkElevated(const std::string& target, const std::string& link) {
  return rootstep::SymlinkElevated(target, link);
}

bool brewServiceStarted(const std::string& name) {
  proc::Cmd cmd;
  cmd.program = "brew";
  cmd.args = {"services", "list"};
  cmd.out = proc::Output::Capture;
  auto res = proc::Run(cmd);
  if (res.err) return false;
  return brewListShowsStarted(res.out, name);
}

const std::vector<std::string> unixPHPFPMSockets = {
    "/run/php/php8.4-fpm.sock",     "/run/php/php8.3-fpm.sock",  "/run/php/php-fpm.sock",
    "/var/run/php/php8.4-fpm.sock", "/var/run/php/php-fpm.sock", "/opt/homebrew/var/run/php-fpm.sock",
};

}  // namespace zun::hostprovider
