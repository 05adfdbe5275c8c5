// A service's pool: its name, file and socket, the file's text, and how
// its master and workers show in the process table. Writing, removing and
// controlling pools is the platform's (pools_unix.cpp, pools_windows.cpp).
#include "config/config.h"
#include "digest/digest.h"
#include "osutil/file.h"
#include "osutil/identity.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm.h"
#include "platform.h"
#include "procfs/procfs.h"
#include "strfmt/strfmt.h"

namespace zun::phpfpm {
std::string PoolName(const std::string& domain, const std::string& service) {
  std::string name = "zun_" + domain + "_" + service;
  if (name.size() <= maxPoolNameLen) return name;
  return name.substr(0, maxPoolNameLen - 7) + "_" + digest::SHA1Hex(name).substr(0, 6);
}

std::string PoolFilePath(const Version& v, const std::string& domain, const std::string& service) {
  return pathutil::Join({v.PoolDir, PoolName(domain, service) + ".conf"});
}

std::string SocketPath(const Version& v, const std::string& domain, const std::string& service) {
  return pathutil::Join({v.SockDir, PoolName(domain, service) + ".sock"});
}

namespace {

constexpr std::string_view kMarkerStart = "; written by zun for the workspace ";

// The opening lines earlier versions wrote, before pool files named their
// workspace: the pool's section, its account, its socket.
bool earlierVersionsPool(std::string_view text, const std::string& poolName, const std::string& socket,
                         const std::string& user) {
  auto l = strfmt::Split(text, "\n");
  return l.size() >= 7 && l[0] == "[" + poolName + "]" && l[1] == "user = " + user && l[2].starts_with("group = ") &&
         l[3] == "listen = " + socket && l[4].starts_with("listen.owner = ") &&
         l[5].starts_with("listen.group = ") && l[6] == "listen.mode = 0660";
}

}  // namespace

std::string WorkspaceOf(const std::string& zunHome) { return config::WorkspaceOf(zunHome); }

// Quoted: a root holding a line feed stays one comment line.
std::string PoolMarker(const std::string& workspace) { return std::string(kMarkerStart) + strfmt::Quote(workspace); }

Error CheckPoolOwner(const std::string& path, std::string_view text, const std::string& verb,
                     const std::string& workspace, const std::string& poolName, const std::string& socket,
                     const std::string& user) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (first == PoolMarker(workspace)) return {};
  if (first.starts_with(kMarkerStart)) {
    return Errorf("refusing to %s %s: it is the pool of another zun workspace, %s", verb, path,
                  std::string(first.substr(kMarkerStart.size())));
  }
  if (earlierVersionsPool(text, poolName, socket, user)) return {};
  return Errorf("refusing to %s %s: zun did not write it for this workspace (move it away by hand if it is no "
                "longer needed)",
                verb, path);
}

std::string PoolFileContent(const Pool& p) {
  std::string text;
  if (!p.Workspace.empty()) text += PoolMarker(p.Workspace) + "\n";
  text += "[" + PoolName(p.Domain, p.Service) + "]\n";
  text += "user = " + p.User + "\n";
  text += "group = " + p.Group + "\n";
  text += "listen = " + SocketPath(p.Version, p.Domain, p.Service) + "\n";
  text += "listen.owner = " + (p.ListenOwner.empty() ? p.User : p.ListenOwner) + "\n";
  text += "listen.group = " + (p.ListenGroup.empty() ? p.Group : p.ListenGroup) + "\n";
  text += "listen.mode = 0660\n";
  for (const auto& line : PoolSettingLines(p.PoolSettings)) text += line + "\n";
  text += renderSettings(p.Settings);
  return text;
}

bool isMasterCommandLine(const Version& v, std::string_view joined) {
  // php-fpm renames its master "php-fpm: master process (<config file>)",
  // so the program path never shows in the process table; the version's
  // configuration folder (the pool folder's parent) does.
  return joined.starts_with("php-fpm: master process (" + pathutil::Dir(v.PoolDir) + "/");
}

bool isReexecutingMaster(const Version& v, std::string_view joined) {
  if (isMasterCommandLine(v, joined)) return true;
  // A re-executed master shows the command line it was started with until
  // it has taken its title again: the program, by its path or its name.
  std::string_view program = joined.substr(0, joined.find(' '));
  std::string name = pathutil::Base(v.FPMBin);
  return !name.empty() && (program == name || program.ends_with("/" + name));
}

std::string masterPIDFile(const Version& v) {
  // Where Debian's init script looks too: the master configuration's pid
  // line, else its default.
  if (auto conf = osutil::ReadRegularFile(pathutil::Join({pathutil::Dir(v.PoolDir), "php-fpm.conf"}), 1 << 20)) {
    for (const auto& line : strfmt::Split(*conf, "\n")) {
      if (!strfmt::HasPrefix(line, "pid")) continue;
      size_t at = line.find_first_not_of(" =", 3);
      if (at != std::string::npos) return std::string(strfmt::TrimSpace(line.substr(at)));
    }
  }
  return pathutil::Join({v.SockDir, "php" + v.Number + "-fpm.pid"});
}

std::string masterLogFile(const Version& v) {
  // The master configuration's error_log line, else Debian's default.
  if (auto conf = osutil::ReadRegularFile(pathutil::Join({pathutil::Dir(v.PoolDir), "php-fpm.conf"}), 1 << 20)) {
    for (const auto& line : strfmt::Split(*conf, "\n")) {
      if (!strfmt::HasPrefix(line, "error_log")) continue;
      size_t at = line.find_first_not_of(" =", 9);
      if (at == std::string::npos || line.find('=') == std::string::npos) continue;
      std::string path(strfmt::TrimSpace(line.substr(at)));
      if (path.starts_with('/')) return path;
    }
  }
  return "/var/log/php" + v.Number + "-fpm.log";
}

// php-fpm names each worker after its pool; the master's title differs.
std::vector<int> PoolWorkerPIDs(const std::string& domain, const std::string& service) {
  std::string title = poolWorkerTitle(PoolName(domain, service));
  std::vector<int> pids;
  for (procfs::Pid pid : procfs::Matching([&](std::string_view line) { return procfs::Title(line) == title; })) {
    pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

std::string poolWorkerTitle(const std::string& poolName) { return "php-fpm: pool " + poolName; }

std::vector<std::string> ErrorLines(std::string_view output) {
  std::vector<std::string> errors, all;
  for (const auto& raw : strfmt::Split(std::string(output), "\n")) {
    std::string_view line = strfmt::TrimSpace(raw);
    if (line.empty()) continue;
    all.emplace_back(line);
    // PHP's own ini reader reports a file it cannot parse before php-fpm's
    // errors: "PHP:  syntax error, unexpected ... in <file> on line <n>".
    size_t at = line.find("ERROR: ");
    if (at != std::string_view::npos) {
      errors.emplace_back(line.substr(at));
    } else if (line.starts_with("PHP:")) {
      errors.emplace_back(line);
    }
  }
  return errors.empty() ? all : errors;
}

}  // namespace zun::phpfpm
