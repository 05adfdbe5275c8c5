// Managing the installations on unix: which are installed, and the pool
// transaction (snapshot, write, configuration test, reload -- a restart on
// Homebrew, a graceful reload on Debian -- and the previous file put back
// when the test or the reload fails), removal, start and the running and
// liveness checks.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "domainmodel/names.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm.h"
#include "platform.h"
#include "proc/proc.h"
#include "procfs/procfs.h"
#include "strfmt/strfmt.h"

namespace zun::phpfpm {
namespace {

// Pool files and sockets are written and removed as root on some layouts,
// so a name that is not two slugs (a "/" or ".." above all) never reaches a
// path.
Error checkPoolNames(const std::string& domain, const std::string& service) {
  if (domainmodel::SlugOK(domain) && domainmodel::SlugOK(service)) return {};
  return Errorf("invalid pool name %q: the domain id and the service name must be slugs", PoolName(domain, service));
}

std::string trimmed(const std::string& s) { return std::string(strfmt::TrimSpace(s)); }

// ---- control of an installation ----

bool systemdRunning() {
  auto info = osutil::Stat("/run/systemd/system");
  return info && info->isDir;
}

// The system's service manager and its words for one step of the unit.
std::pair<std::string, std::vector<std::string>> serviceManagerWords(const Version& v, const std::string& verb) {
  if (systemdRunning()) return {"systemctl", {verb, v.ReloadUnit}};
  return {"service", {v.ReloadUnit, verb}};
}

// Where the master configuration sends php-fpm's own log: its error_log
// line, else Debian's default.
std::string masterErrorLog(const Version& v) {
  if (auto conf = osutil::ReadRegularFile(pathutil::Join({pathutil::Dir(v.PoolDir), "php-fpm.conf"}), 1 << 20)) {
    for (const auto& line : strfmt::Split(*conf, "\n")) {
      std::string_view l = strfmt::TrimSpace(line);
      if (!l.starts_with("error_log")) continue;
      size_t at = l.find('=');
      if (at != std::string_view::npos) return std::string(strfmt::TrimSpace(l.substr(at + 1)));
    }
  }
  return "/var/log/php" + v.Number + "-fpm.log";
}

// Runs "brew services <verb> <unit>", or on the Debian layout the system's
// service manager as root. verbWord names the step in the missing-program
// message ("reload" for a restart).
Error control(const Version& v, const std::string& verb, const std::string& verbWord) {
  proc::Cmd cmd;
  std::string text;
  if (v.manager == Manager::Homebrew) {
    if (!osutil::Exists("brew")) return Errorf("brew not found; cannot %s %s", verbWord, v.ReloadUnit);
    cmd.program = "brew";
    cmd.args = {"services", verb, v.ReloadUnit};
    text = "brew services " + verb + " " + v.ReloadUnit;
  } else {
    auto [name, args] = serviceManagerWords(v, verb);
    // Run as root: only one that no other account can change, wherever the
    // search path (which may lack the sbin folders) puts another.
    std::string program = rootstep::RootProgram(name);
    if (program.empty()) return Errorf("%s not found; cannot %s %s", name, verbWord, v.ReloadUnit);
    text = name + " " + strfmt::Join(args, " ");
    auto elevated = rootstep::SudoCommand(program, args);
    if (!elevated) return Errorf("%s: %w", text, elevated.error());
    cmd = *elevated;
  }
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  auto res = proc::Run(cmd);
  if (res.err) return Errorf("%s: %w: %s", text, res.err, trimmed(res.out));
  // Debian's init script reports success even when php-fpm did not come
  // up (its output names the failure); the master's pid file tells. A
  // reload only signals the master, which the caller waits for.
  if (v.manager == Manager::System && verb != "reload" && !IsRunning(v)) {
    // The init script's words may be none at all: php-fpm's own test says
    // what it refuses.
    std::string why = trimmed(res.out);
    auto test = TestConfiguration(v);
    if (test.ran && !test.ok && !test.errors.empty()) why = strfmt::Join(test.errors, "\n");
    if (why.empty()) why = "it gave no reason (its log: " + masterErrorLog(v) + ")";
    return Errorf("%s: php-fpm is not running afterwards: %s", text, why);
  }
  return {};
}

// The socket takes connections (one refused for lack of permission has a
// server behind it too).
bool socketAnswers(const std::string& socket) {
  auto err = dialUnix(socket, poolDialTimeoutMs);
  return !err || errors::IsPermission(err);
}

constexpr auto kReloadWait = std::chrono::seconds(10);

// The first line of a pid file, read no further than a pid goes: the
// folder is another account's (Debian's /run/php is www-data's), and what it
// leaves at the path may be as large as it likes.
std::string pidInFile(const std::string& path) {
  std::string head;
  osutil::ReadRegularFile(path, [&](std::string_view chunk) {
    head.append(chunk.substr(0, 64 - head.size()));
    return head.size() < 64;
  });
  // The number on it, before whatever follows (a line feed, NUL bytes).
  return trimmed(head.substr(0, head.find_first_of(std::string("\n\0", 2))));
}

// The process (a decimal id) exists and has not ended (no zombie).
bool pidLive(const std::string& pid) {
  if (pid.empty() || pid.size() > 18 || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  auto s = procfs::ReadStat(std::stoll(pid));
  return s && s->Live();
}

// A live process under the master's title is the master only when it runs
// as the account the installation's master does (root's on the Debian
// layout; the operator's or root's under brew services) and runs the
// version's php-fpm program: any account can take the title.
bool isMasterProcess(const Version& v, procfs::Pid pid) {
  auto ids = procfs::ReadIDs(pid);
  if (!ids) return false;
  bool rootsOwn = ids->realUID == 0 && ids->uid == 0;
  uint32_t self = static_cast<uint32_t>(::getuid());
  if (!rootsOwn && (v.manager == Manager::System || ids->realUID != self || ids->uid != self)) return false;
  auto s = procfs::ReadStat(pid);
  if (!s || !s->Live()) return false;
  std::string name = pathutil::Base(v.FPMBin);
  auto exe = procfs::Executable(pid);
  if (!exe) {
    // Root's process, whose program another account may not read: its
    // short name (the program's file name, cut to 15 bytes) is told.
    return rootsOwn && !name.empty() && s->comm == name.substr(0, 15);
  }
  // The kernel marks a program replaced since it started (a package
  // upgrade) " (deleted)"; the master runs on under it.
  std::string program = *exe;
  constexpr std::string_view kDeleted = " (deleted)";
  if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
  if (program == v.FPMBin) return true;
  auto real = osutil::RealPath(v.FPMBin);
  return real && program == *real;
}

// Some process of the installation's master runs: under its title, or
// re-executed by a reload under the command line it was started with.
bool masterProcessRunning(const Version& v) {
  return !procfs::Matching([&](std::string_view line) { return isReexecutingMaster(v, procfs::Joined(line)); })
              .empty();
}

// The master's process id and when its pid file was written. A reloaded
// master writes the file again: under a new id where it runs as a daemon
// (Debian's init script), under the same one where it stays in the
// foreground (Debian's systemd unit, which signals it in place).
struct MasterStamp {
  std::string pid;
  int64_t written = 0;
  int64_t writtenNanos = 0;
  bool operator==(const MasterStamp&) const = default;
};

MasterStamp readMasterStamp(const Version& v) {
  MasterStamp s;
  std::string path = masterPIDFile(v);
  // The folder is the web server's account's (Debian's /run/php): what
  // else it may leave at the path is read only as a short regular file.
  s.pid = pidInFile(path);
  if (auto info = osutil::Stat(path)) {
    s.written = info->mtime;
    s.writtenNanos = info->mtimeNanos;
  }
  return s;
}

// Makes the installation load its pool folder again. Homebrew's is
// restarted. Debian's is reloaded gracefully: php-fpm re-executes its
// master and keeps every pool's listening socket open meanwhile, so the
// requests of the other sites wait in their sockets' queues instead of
// failing as they do while a restart has the sockets closed; a master that
// is down is started instead. The reload returns at once; it is done when
// the re-executed master has written its pid file again and runs, and the
// pool's socket, when one is named, takes connections. A master that ends
// without a successor has refused the new files; where it runs as a daemon,
// the re-executed master forks its successor and exits before the
// successor has written the pid file, so a pid file that still names an
// ended master tells of a failure only while no master process runs.
Error reload(const Version& v, const std::string& poolSocket) {
  if (v.manager == Manager::Homebrew) return control(v, "restart", "reload");
  if (!IsRunning(v)) return Start(v);
  MasterStamp before = readMasterStamp(v);
  if (auto err = control(v, "reload", "reload")) return err;
  auto [name, args] = serviceManagerWords(v, "reload");
  std::string text = name + " " + strfmt::Join(args, " ");
  auto deadline = std::chrono::steady_clock::now() + kReloadWait;
  bool reloaded = false;
  while (std::chrono::steady_clock::now() < deadline) {
    MasterStamp now = readMasterStamp(v);
    reloaded = now != before && IsRunning(v);
    if (reloaded && (poolSocket.empty() || socketAnswers(poolSocket))) return {};
    if (!before.pid.empty() && now.pid == before.pid && !pidLive(before.pid) && !masterProcessRunning(v) &&
        readMasterStamp(v) == now) {
      return Errorf("%s: php-fpm stopped at its reload", text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int waited = static_cast<int>(kReloadWait.count());
  if (poolSocket.empty() || !reloaded) return Errorf("%s: php-fpm did not come back within %ds", text, waited);
  return Errorf("%s: php-fpm did not open %s within %ds", text, poolSocket, waited);
}

// A full restart, for a pool whose socket file is gone under a running
// master: a reload would hand the re-executed master the deleted file's
// socket again, and only a fresh master makes the file. The other pools'
// sockets close for the moment it takes.
Error restartForSocket(const Version& v, const std::string& poolSocket) {
  if (auto err = control(v, "restart", "restart")) return err;
  auto deadline = std::chrono::steady_clock::now() + kReloadWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsRunning(v) && socketAnswers(poolSocket)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto [name, args] = serviceManagerWords(v, "restart");
  return Errorf("%s %s: php-fpm did not open %s within %ds", name, strfmt::Join(args, " "), poolSocket,
                static_cast<int>(kReloadWait.count()));
}

// The Debian layout's master configuration opens root-owned logs, so its
// test runs as root; Homebrew's belongs to the operator and runs as is.
Error testConfig(const Version& v) {
  auto t = TestConfiguration(v);
  if (t.err) return t.err;
  if (!t.ok) return Errorf("%s -t: %w: %s", v.FPMBin, t.exit, trimmed(t.output));
  return {};
}

// ---- the previous pool file ----

struct PoolFileSnapshot {
  bool present = false;
  std::string content;
};

// A file that is there but cannot be read (even through sudo) is an error:
// treating it as absent would delete a working pool on a failed test.
Result<PoolFileSnapshot> readPoolFile(const std::string& path) {
  auto info = osutil::Lstat(path);
  if (!info && errors::IsNotExist(info.error())) return PoolFileSnapshot{};
  if (!info && errors::IsErrno(info.error(), ENOTDIR)) return PoolFileSnapshot{};
  auto data = osutil::ReadFilePrivileged(path);
  if (!data && errors::IsNotExist(data.error())) return PoolFileSnapshot{};  // a dangling link
  if (!data) return Fail(data.error());
  return PoolFileSnapshot{true, *data};
}

Error restorePoolFile(const std::string& path, const PoolFileSnapshot& previous) {
  if (previous.present) return osutil::WriteFilePrivileged(path, previous.content);
  return osutil::RemoveFilePrivileged(path);
}

Error rolledBack(const std::string& what, const std::string& pool, const Error& cause, const Error& restoreErr) {
  if (!restoreErr) return Errorf("%s after writing pool %s, rolled back: %w", what, pool, cause);
  return Errorf("%s after writing pool %s, and putting the previous pool file back failed (%w): %w", what, pool,
                restoreErr, cause);
}

// A graceful reload keeps a pool's listening socket, and with it the owner
// and group php-fpm gave it when it made it: a pool whose socket access
// changed (another group for the web server's workers) gets them here, as
// php-fpm would have set them on a new socket.
Error alignSocketOwner(const Pool& p) {
  if (p.Version.manager != Manager::System) return {};
  std::string socket = SocketPath(p.Version, p.Domain, p.Service);
  auto now = osutil::FileOwner(socket);
  if (!now) return {};
  auto user = osutil::LookupUser(p.ListenOwner.empty() ? p.User : p.ListenOwner);
  auto gid = osutil::LookupGroupID(p.ListenGroup.empty() ? p.Group : p.ListenGroup);
  if (!user || !gid) return {};
  uint32_t wantUID = static_cast<uint32_t>(std::strtoul(user->uid.c_str(), nullptr, 10));
  uint32_t wantGID = static_cast<uint32_t>(std::strtoul(gid->c_str(), nullptr, 10));
  if (now->uid == wantUID && now->gid == wantGID) return {};
  if (auto err = osutil::Chown(socket, wantUID, wantGID)) {
    return Errorf("pool %s is applied, but its socket %s keeps its previous owner: %w", PoolName(p.Domain, p.Service),
                  socket, err);
  }
  return {};
}

}  // namespace

std::vector<Version> DetectVersions() { return detectInstalledVersions(); }

Error WritePool(const Pool& p) {
  if (auto err = checkPoolNames(p.Domain, p.Service)) return err;
  if (p.Workspace.empty()) return Errorf("pool %s names no workspace", PoolName(p.Domain, p.Service));
  std::string name = PoolName(p.Domain, p.Service);
  std::string path = PoolFilePath(p.Version, p.Domain, p.Service);
  auto previous = readPoolFile(path);
  if (!previous) {
    return Errorf("cannot read the existing pool file %s, so it could not be put back if the new pool failed; "
                  "nothing was written: %w",
                  path, previous.error());
  }
  if (previous->present) {
    if (auto err = CheckPoolOwner(path, previous->content, "replace", p.Workspace, name,
                                  SocketPath(p.Version, p.Domain, p.Service), p.User)) {
      return err;
    }
  }
  // Told before the write: what runs now decides how it is applied.
  bool orphaned = p.Version.manager == Manager::System && IsRunning(p.Version) &&
                  PoolSocketOrphaned(p.Version, p.Domain, p.Service);
  if (auto err = osutil::WriteFilePrivileged(path, PoolFileContent(p))) return err;

  if (auto err = testConfig(p.Version)) {
    return rolledBack("php-fpm config test failed", name, err, restorePoolFile(path, *previous));
  }
  std::string socket = SocketPath(p.Version, p.Domain, p.Service);
  if (auto err = orphaned ? restartForSocket(p.Version, socket) : reload(p.Version, socket)) {
    Error failed = rolledBack("php-fpm reload failed", name, err, restorePoolFile(path, *previous));
    // A failed restart can leave the version's master stopped, and with it
    // every other pool it serves: bring it up again on the restored file.
    if (IsRunning(p.Version)) return failed;
    if (auto startErr = Start(p.Version)) {
      return Errorf("%w; php-fpm was left stopped and starting it again failed: %w", failed, startErr);
    }
    return failed;
  }
  return alignSocketOwner(p);
}

Error RemovePool(const Version& v, const std::string& domain, const std::string& service,
                 const std::string& workspace) {
  if (auto err = checkPoolNames(domain, service)) return err;
  std::string path = PoolFilePath(v, domain, service);
  auto present = readPoolFile(path);
  if (!present) {
    return Errorf("cannot read the pool file %s to make sure it is this workspace's; it was left: %w", path,
                  present.error());
  }
  if (present->present) {
    auto account = CurrentUnixUser();
    if (!account) return account.error();
    if (auto err = CheckPoolOwner(path, present->content, "remove", workspace, PoolName(domain, service),
                                  SocketPath(v, domain, service), account->user)) {
      return err;
    }
  }
  if (auto err = osutil::RemoveFilePrivileged(path)) return err;
  if (auto err = reload(v, "")) {
    // The other pools come back without the removed one.
    if (!IsRunning(v)) Start(v);
    return err;
  }
  osutil::RemoveFilePrivileged(SocketPath(v, domain, service));
  return {};
}

Error Start(const Version& v) {
  // Its pid file out of sight (removed, or its folder under another mount)
  // while the master runs: a second master would unlink and bind the
  // pools' sockets again under the first.
  if (v.manager == Manager::System && !IsRunning(v)) {
    if (auto masters = MasterPIDs(v); !masters.empty()) {
      return Errorf("php-fpm %s is running already (master pid %d) but its pid file %s cannot be seen, so a second "
                    "master is not started (zun diagnose tells why)",
                    v.Number, static_cast<int64_t>(masters.front()), masterPIDFile(v));
    }
  }
  return control(v, "start", "start");
}

std::string RestartCommand(const Version& v) {
  if (v.manager == Manager::Homebrew) return "brew services restart " + v.ReloadUnit;
  auto [name, args] = serviceManagerWords(v, "restart");
  return "sudo " + name + " " + strfmt::Join(args, " ");
}

bool PoolSocketOrphaned(const Version& v, const std::string& domain, const std::string& service) {
  auto gone = osutil::Lstat(SocketPath(v, domain, service));
  if (gone || !errors::IsNotExist(gone.error())) return false;
  return !PoolWorkerPIDs(domain, service).empty();
}

ConfigTest TestConfiguration(const Version& v) {
  ConfigTest t;
  if (v.FPMBin.empty()) {
    t.err = Errorf("php-fpm binary not found for PHP %s", v.Number);
    return t;
  }
  proc::Cmd cmd;
  if (v.manager == Manager::System) {
    std::string program = rootstep::RootMayRun(v.FPMBin) ? v.FPMBin : rootstep::RootProgram(pathutil::Base(v.FPMBin));
    if (program.empty()) {
      t.err = Errorf("%s can be changed by an account other than root, so zun does not run its test with root rights; "
                     "install PHP-FPM %s where only root can change it (the system's package does)",
                     v.FPMBin, v.Number);
      return t;
    }
    auto elevated = rootstep::SudoCommand(program, {"-t"});
    if (!elevated) {
      t.err = Errorf("%s -t: %w", program, elevated.error());
      return t;
    }
    cmd = *elevated;
  } else {
    cmd.program = v.FPMBin;
    cmd.args = {"-t"};
  }
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  cmd.keepLast = 64 << 10;
  auto res = proc::Run(cmd);
  t.ran = true;
  t.ok = !res.err;
  t.output = std::move(res.out);
  if (!t.ok) {
    t.exit = res.err;
    t.errors = ErrorLines(t.output);
  }
  return t;
}

bool IsRunning(const Version& v) {
  if (v.manager == Manager::Homebrew && brewServiceStarted(v.ReloadUnit)) return true;
  if (v.FPMBin.empty()) return false;
  auto master = [&](procfs::Pid pid) {
    auto line = procfs::CommandLine(pid);
    auto s = procfs::ReadStat(pid);
    return line && s && s->Live() && isMasterCommandLine(v, procfs::Joined(*line));
  };
  // A master that failed to start lingers for a moment after its service
  // command returned; only one that came up wrote the pid file.
  if (v.manager == Manager::System) {
    std::string pid = pidInFile(masterPIDFile(v));
    return pidLive(pid) && master(std::stoll(pid));
  }
  return !procfs::Matching([&](std::string_view line) { return isMasterCommandLine(v, procfs::Joined(line)); })
              .empty();
}

std::vector<int> MasterPIDs(const Version& v) {
  std::vector<int> pids;
  if (v.FPMBin.empty()) return pids;
  auto master = [&](std::string_view line) { return isMasterCommandLine(v, procfs::Joined(line)); };
  for (procfs::Pid pid : procfs::Matching(master)) {
    if (isMasterProcess(v, pid)) pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

bool PoolAlive(const Version& v, const std::string& domain, const std::string& service) {
  auto err = dialUnix(SocketPath(v, domain, service), poolDialTimeoutMs);
  if (!err) return true;
  return errors::IsPermission(err) && !PoolWorkerPIDs(domain, service).empty();
}

}  // namespace zun::phpfpm
