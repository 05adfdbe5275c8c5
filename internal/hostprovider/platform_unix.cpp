// What differs by platform: the built-in folders and programs of each web
// server (Homebrew first, the Debian layout when no Homebrew folder exists),
// the shells and elevated commands the providers run, enabling by link, and
// the running test from the process table.
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "impl.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

namespace zun::hostprovider {

const serverLayout& nginxLayout() {
  static const serverLayout layout{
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
      .words = {.test = {"-t"}, .reload = {"-s", "reload"}, .start = {}},
  };
  return layout;
}

const serverLayout& apacheLayout() {
  static const serverLayout layout{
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
      .words = {.test = {"configtest"}, .reload = {"graceful"}, .start = {"start"}},
  };
  return layout;
}

bool serverRunning(const serverLayout& layout) {
  if (osutil::Exists("brew")) return brewServiceStarted(layout.brewService);
  return masterProcessRunning(layout.processNames);
}

bool serverBelongsToRoot(const std::string& sitesAvailable) {
  if (osutil::IsRoot()) return false;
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
  if (auto err = osutil::ConfirmElevation("run '" + strfmt::EscapeControls(strfmt::Join(words, " ")) + "'")) {
    return Fail(err);
  }
  return osutil::SudoCommand(program, args);
}

}  // namespace

bool serverReadsAsRoot(const std::string& sitesAvailable) {
  return !sitesAvailable.empty() && !osutil::NonRootCanChange(sitesAvailable);
}

Result<proc::Cmd> controlCommand(const serverLayout&, const std::string& program, const std::vector<std::string>& args,
                                 bool elevated) {
  if (elevated) return elevatedCommand(program, args);
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  return cmd;
}

proc::Cmd shellCommand(const std::string& line) {
  proc::Cmd cmd;
  cmd.program = "bash";
  cmd.args = {"-lc", line};
  return cmd;
}

Error runServerProgram(const serverLayout& layout, const std::string& program, const std::vector<std::string>& args,
                       bool, bool elevated) {
  auto cmd = controlCommand(layout, program, args, elevated);
  if (!cmd) return cmd.error();
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  return proc::Run(*cmd).err;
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
  return osutil::SymlinkElevated(siteFile, enabledFile);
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

struct procEntry {
  std::string comm;
  char state = '?';
  std::string ppid;
};

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold blanks and
// parentheses, so it ends at the last ")".
std::optional<procEntry> readProc(const std::string& pid) {
  auto stat = osutil::ReadFile("/proc/" + pid + "/stat");
  if (!stat) return std::nullopt;
  size_t open = stat->find('(');
  size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  procEntry e;
  e.comm = stat->substr(open + 1, close - open - 1);
  auto rest = strfmt::Fields(std::string_view(*stat).substr(close + 1));
  if (rest.size() < 2) return std::nullopt;
  e.state = rest[0].empty() ? '?' : rest[0][0];
  e.ppid = rest[1];
  return e;
}

bool named(const std::vector<std::string>& names, const std::string& comm) {
  for (const auto& n : names) {
    if (n == comm) return true;
  }
  return false;
}

// The live processes of the server, by process id.
std::vector<std::pair<std::string, procEntry>> serverProcesses(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, procEntry>> out;
  auto entries = osutil::ReadDir("/proc");
  if (!entries) return out;
  for (const auto& dirent : *entries) {
    if (dirent.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto e = readProc(dirent.name);
    if (!e || e->state == 'Z' || e->state == 'X' || !named(names, e->comm)) continue;
    out.emplace_back(dirent.name, std::move(*e));
  }
  return out;
}

// The master is the live process of the server whose parent is not one of
// the server's own processes (workers are its children).
std::optional<std::string> masterPID(const std::vector<std::pair<std::string, procEntry>>& processes,
                                     const std::vector<std::string>& names) {
  for (const auto& [pid, e] : processes) {
    auto parent = readProc(e.ppid);
    if (!parent || !named(names, parent->comm)) return pid;
  }
  return std::nullopt;
}

// The real user id and the effective ids of a process, from
// /proc/<pid>/status.
struct processIDs {
  uint32_t realUID = 0;
  WorkerIdentity effective;
};

std::optional<processIDs> idsOf(const std::string& pid) {
  auto status = osutil::ReadFile("/proc/" + pid + "/status");
  if (!status) return std::nullopt;
  processIDs ids;
  WorkerIdentity& id = ids.effective;
  bool uid = false, gid = false;
  for (const auto& line : strfmt::Split(*status, "\n")) {
    auto fields = strfmt::Fields(line);
    if (fields.empty()) continue;
    auto number = [](const std::string& text) {
      return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    };
    if (fields[0] == "Uid:" && fields.size() >= 3) {
      ids.realUID = number(fields[1]);
      id.uid = number(fields[2]);
      uid = true;
    } else if (fields[0] == "Gid:" && fields.size() >= 3) {
      id.gid = number(fields[2]);
      gid = true;
    } else if (fields[0] == "Groups:") {
      for (size_t i = 1; i < fields.size(); ++i) id.groups.push_back(number(fields[i]));
    }
  }
  if (!uid || !gid) return std::nullopt;
  return ids;
}

}  // namespace

bool masterProcessRunning(const std::vector<std::string>& names) {
  return masterPID(serverProcesses(names), names).has_value();
}

// A worker is a child of the master; a master without one serves itself.
// Only a master that root or this account runs counts: any account may
// name a program nginx, and the workers' group is given to pool sockets.
namespace {

std::vector<std::pair<std::string, procEntry>> trustedProcesses(
    const std::vector<std::pair<std::string, procEntry>>& processes) {
  std::vector<std::pair<std::string, procEntry>> trusted;
  for (const auto& entry : processes) {
    auto ids = idsOf(entry.first);
    if (ids && (ids->realUID == 0 || ids->realUID == osutil::Getuid())) trusted.push_back(entry);
  }
  return trusted;
}

}  // namespace

std::optional<int64_t> serverMasterPID(const serverLayout& layout) {
  auto master = masterPID(trustedProcesses(serverProcesses(layout.processNames)), layout.processNames);
  if (!master) return std::nullopt;
  return std::atoll(master->c_str());
}

std::optional<WorkerIdentity> serverWorkers(const serverLayout& layout) {
  auto processes = serverProcesses(layout.processNames);
  auto master = masterPID(trustedProcesses(processes), layout.processNames);
  if (!master) return std::nullopt;
  for (const auto& [pid, e] : processes) {
    if (e.ppid == *master) {
      if (auto ids = idsOf(pid)) return ids->effective;
    }
  }
  auto ids = idsOf(*master);
  if (!ids) return std::nullopt;
  return ids->effective;
}

Error shellRun(const std::string& command) {
  proc::Cmd cmd = shellCommand(command);
  return runTerminal(cmd.program, cmd.args);
}

Error runSudo(const std::string& name, const std::vector<std::string>& args) {
  auto cmd = elevatedCommand(name, args);
  if (!cmd) return cmd.error();
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  return proc::Run(*cmd).err;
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
