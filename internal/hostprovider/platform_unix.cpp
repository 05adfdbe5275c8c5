// What differs by platform: the built-in folders and programs of each web
// server (Homebrew first, the Debian layout when no Homebrew folder exists),
// the shells and elevated commands the providers run, enabling by link, and
// the running test from the process table.
#include <cerrno>

#include "impl.h"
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

Error runServerProgram(const serverLayout&, const std::string& program, const std::vector<std::string>& args, bool) {
  return runTerminal(program, args);
}

Error placeEnabledEntry(const std::string& siteFile, const std::string& enabledFile) {
  osutil::Remove(enabledFile);
  Error err;
  do {
    err = osutil::Symlink(siteFile, enabledFile);
  } while (err && errors::IsErrno(err, EINTR));
  if (!err) return {};
  if (!errors::IsPermission(err)) return err;
  // "-T": a folder at the entry is an error, never a place to link into.
  return runSudo("ln", {"-sfT", "--", siteFile, enabledFile});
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

}  // namespace

// The master is the live process of the server whose parent is not one of
// the server's own processes (workers are its children).
bool masterProcessRunning(const std::vector<std::string>& names) {
  auto entries = osutil::ReadDir("/proc");
  if (!entries) return false;
  for (const auto& dirent : *entries) {
    if (dirent.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto e = readProc(dirent.name);
    if (!e || e->state == 'Z' || e->state == 'X' || !named(names, e->comm)) continue;
    auto parent = readProc(e->ppid);
    if (!parent || !named(names, parent->comm)) return true;
  }
  return false;
}

Error shellRun(const std::string& command) { return runTerminal("bash", {"-lc", command}); }

Error runSudo(const std::string& name, const std::vector<std::string>& args) {
  auto cmd = osutil::SudoCommand(name, args);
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
