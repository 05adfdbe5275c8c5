// Managing the installations on unix: which are installed, and the pool
// transaction (snapshot, write, configuration test, restart, and the
// previous file put back when the test or the restart fails), removal,
// start and the running and liveness checks.
#include <cerrno>

#include "domainmodel/names.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm.h"
#include "platform.h"
#include "proc/proc.h"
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
    bool systemd = systemdRunning();
    std::string name = systemd ? "systemctl" : "service";
    // An ordinary account's search path may lack the sbin folders.
    std::string program = findSystemProgram(name, {"/usr/bin/" + name, "/bin/" + name, "/usr/sbin/" + name,
                                                    "/sbin/" + name});
    if (program.empty()) return Errorf("%s not found; cannot %s %s", name, verbWord, v.ReloadUnit);
    std::vector<std::string> args = systemd ? std::vector<std::string>{verb, v.ReloadUnit}
                                            : std::vector<std::string>{v.ReloadUnit, verb};
    text = name + " " + strfmt::Join(args, " ");
    auto elevated = osutil::SudoCommand(program, args);
    if (!elevated) return Errorf("%s: %w", text, elevated.error());
    cmd = *elevated;
  }
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  auto res = proc::Run(cmd);
  if (res.err) return Errorf("%s: %w: %s", text, res.err, trimmed(res.out));
  // Debian's init script reports success even when php-fpm did not come
  // up (its output names the failure); the master's pid file tells.
  if (v.manager == Manager::System && !IsRunning(v)) {
    return Errorf("%s: php-fpm is not running afterwards: %s", text, trimmed(res.out));
  }
  return {};
}

Error reload(const Version& v) { return control(v, "restart", "reload"); }

// The Debian layout's master configuration opens root-owned logs, so its
// test runs as root; Homebrew's belongs to the operator and runs as is.
Error testConfig(const Version& v) {
  if (v.FPMBin.empty()) return Errorf("php-fpm binary not found for PHP %s", v.Number);
  proc::Cmd cmd;
  if (v.manager == Manager::System) {
    auto elevated = osutil::SudoCommand(v.FPMBin, {"-t"});
    if (!elevated) return Errorf("%s -t: %w", v.FPMBin, elevated.error());
    cmd = *elevated;
  } else {
    cmd.program = v.FPMBin;
    cmd.args = {"-t"};
  }
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  auto res = proc::Run(cmd);
  if (res.err) return Errorf("%s -t: %w: %s", v.FPMBin, res.err, trimmed(res.out));
  return {};
}

// ---- the previous pool file ----

struct snapshot {
  bool present = false;
  std::string content;
};

// A file that is there but cannot be read (even through sudo) is an error:
// treating it as absent would delete a working pool on a failed test.
Result<snapshot> readPoolFile(const std::string& path) {
  auto info = osutil::Lstat(path);
  if (!info && errors::IsNotExist(info.error())) return snapshot{};
  if (!info && errors::IsErrno(info.error(), ENOTDIR)) return snapshot{};
  auto data = osutil::ReadFilePrivileged(path);
  if (!data && errors::IsNotExist(data.error())) return snapshot{};  // a dangling link
  if (!data) return Fail(data.error());
  return snapshot{true, *data};
}

Error restorePoolFile(const std::string& path, const snapshot& previous) {
  if (previous.present) return osutil::WriteFilePrivileged(path, previous.content);
  return osutil::RemoveFilePrivileged(path);
}

Error rolledBack(const std::string& what, const std::string& pool, const Error& cause, const Error& restoreErr) {
  if (!restoreErr) return Errorf("%s after writing pool %s, rolled back: %w", what, pool, cause);
  return Errorf("%s after writing pool %s, and putting the previous pool file back failed (%w): %w", what, pool,
                restoreErr, cause);
}

}  // namespace

std::vector<Version> DetectVersions() { return detectInstalledVersions(); }

Error WritePool(const Pool& p) {
  if (auto err = checkPoolNames(p.Domain, p.Service)) return err;
  std::string name = PoolName(p.Domain, p.Service);
  std::string path = PoolFilePath(p.Version, p.Domain, p.Service);
  auto previous = readPoolFile(path);
  if (!previous) {
    return Errorf("cannot read the existing pool file %s, so it could not be put back if the new pool failed; "
                  "nothing was written: %w",
                  path, previous.error());
  }
  if (auto err = osutil::WriteFilePrivileged(path, PoolFileContent(p))) return err;

  if (auto err = testConfig(p.Version)) {
    return rolledBack("php-fpm config test failed", name, err, restorePoolFile(path, *previous));
  }
  if (auto err = reload(p.Version)) {
    Error failed = rolledBack("php-fpm reload failed", name, err, restorePoolFile(path, *previous));
    // A failed restart can leave the version's master stopped, and with it
    // every other pool it serves: bring it up again on the restored file.
    if (IsRunning(p.Version)) return failed;
    if (auto startErr = Start(p.Version)) {
      return Errorf("%w; php-fpm was left stopped and starting it again failed: %w", failed, startErr);
    }
    return failed;
  }
  return {};
}

Error RemovePool(const Version& v, const std::string& domain, const std::string& service) {
  if (auto err = checkPoolNames(domain, service)) return err;
  if (auto err = osutil::RemoveFilePrivileged(PoolFilePath(v, domain, service))) return err;
  if (auto err = reload(v)) return err;
  osutil::RemoveFilePrivileged(SocketPath(v, domain, service));
  return {};
}

Error Start(const Version& v) { return control(v, "start", "start"); }

bool IsRunning(const Version& v) {
  if (v.manager == Manager::Homebrew && brewServiceStarted(v.ReloadUnit)) return true;
  if (v.FPMBin.empty()) return false;
  proc::Cmd cmd;
  cmd.program = "pgrep";
  cmd.args = {"-f", masterProcessPattern(v)};
  // A master that failed to start lingers for a moment after its service
  // command returned; only one that came up wrote the pid file.
  if (v.manager == Manager::System) cmd.args.insert(cmd.args.begin(), {"-F", masterPIDFile(v)});
  cmd.out = proc::Output::Capture;
  auto res = proc::Run(cmd);
  return !res.err && !strfmt::TrimSpace(res.out).empty();
}

bool PoolAlive(const Version& v, const std::string& domain, const std::string& service) {
  auto err = dialUnix(SocketPath(v, domain, service), poolDialTimeoutMs);
  if (!err) return true;
  return errors::IsPermission(err) && !PoolWorkerPIDs(domain, service).empty();
}

}  // namespace zun::phpfpm
