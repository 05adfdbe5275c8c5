// Which PHP-FPM installations this machine has, and the program and service
// name of each. Homebrew's roots are looked at first; Debian's per-version
// tree (the layout Debian's php packages install, managed by the system's
// service manager) only when no Homebrew root gives a version.
#include <algorithm>

#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm.h"
#include "platform.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

namespace zun::phpfpm {
namespace {

// Process-wide roots, default-constructed. SetRootsForTest replaces them, and
// detectInstalledVersions reads them on each call.
Roots& roots() {
  static Roots r;
  return r;
}

// ^\d+\.\d+$
bool versionDirOK(std::string_view name) {
  // Needs a dot with digits on both sides: "8.3" passes, while "8.", ".3" and "8.3.1" fail, since
  // the last one's second part contains a dot.
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(name.substr(0, dot)) && digits(name.substr(dot + 1));
}

bool isDir(const std::string& path) {
  auto info = osutil::Stat(path);
  return info && info->isDir;
}

// Newest first by text, byte by byte (8.9 before 8.10); equal numbers keep
// their scan order.
void sortVersions(std::vector<Version>* versions) {
  // Compares text, so "8.9" sorts before "8.10" because '9' is greater than '1'.
  std::stable_sort(versions->begin(), versions->end(),
                   [](const Version& a, const Version& b) { return a.Number > b.Number; });
}

}  // namespace

void SetRootsForTest(const Roots& r) { roots() = r; }

// Counts a directory only when it is named like 8.3 and holds the pool subdirectory, as in
// <root>/8.3/php-fpm.d. An unreadable root gives no versions.
std::vector<std::string> scanVersionDirs(const std::string& root, const std::string& poolSubdir) {
  std::vector<std::string> out;
  auto entries = osutil::ReadDir(root);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.isDir || !versionDirOK(e.name)) continue;
    if (isDir(pathutil::Join({root, e.name, poolSubdir}))) out.push_back(e.name);
  }
  return out;
}

// Returns the whitespace-split fields of the first "brew services list" row whose first field is
// the name. It returns an empty list when the command fails or no row matches.
std::vector<std::string> brewServiceRow(const std::string& name) {
  proc::Cmd cmd;
  cmd.program = "brew";
  cmd.args = {"services", "list"};
  cmd.out = proc::Output::Capture;
  auto res = proc::Run(cmd);
  if (res.err) return {};
  for (const auto& line : strfmt::Split(res.out, "\n")) {
    auto fields = strfmt::Fields(line);
    if (!fields.empty() && fields[0] == name) return fields;
  }
  return {};
}

bool brewServiceExists(const std::string& name) { return !brewServiceRow(name).empty(); }

bool brewServiceStarted(const std::string& name) {
  auto row = brewServiceRow(name);
  // The second column is read as the service's status.
  return row.size() >= 2 && row[1] == "started";
}

bool phpFPMVersionMatches(const std::string& program, const std::string& number) {
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = {"-v"};
  cmd.out = proc::Output::Capture;
  auto res = proc::Run(cmd);
  return !res.err && res.out.find("PHP " + number) != std::string::npos;
}

// Returns the php-fpm binary and the brew service that runs it. The versioned binary comes from
// php-fpm<N> on the search path, else from <prefix>/opt/php@<N>/sbin. The unversioned php formula
// counts only when its -v output names this number. If both exist, the one with a brew service
// wins, versioned first. If neither exists, the binary is empty but the versioned unit is still
// returned.
std::pair<std::string, std::string> resolveHomebrewPHPBinary(const std::string& prefix, const std::string& number) {
  std::string versionedUnit = "php@" + number;
  std::string versioned = osutil::Which("php-fpm" + number);
  if (versioned.empty()) {
    std::string candidate = pathutil::Join({prefix, "opt", versionedUnit, "sbin", "php-fpm"});
    if (osutil::IsExecutableFile(candidate)) versioned = candidate;
  }
  std::string plain = pathutil::Join({prefix, "opt", "php", "sbin", "php-fpm"});
  if (!osutil::IsExecutableFile(plain) || !phpFPMVersionMatches(plain, number)) plain.clear();

  if (!versioned.empty() && !plain.empty()) {
    if (brewServiceExists(versionedUnit)) return {versioned, versionedUnit};
    if (brewServiceExists("php")) return {plain, "php"};
    return {versioned, versionedUnit};
  }
  if (!versioned.empty()) return {versioned, versionedUnit};
  if (!plain.empty()) return {plain, "php"};
  return {"", versionedUnit};
}

std::vector<Version> detectHomebrewVersions(const std::vector<std::string>& homebrewRoots) {
  std::vector<Version> out;
  for (const auto& root : homebrewRoots) {
    // The root sits two levels below the prefix: Dir(Dir("/opt/homebrew/etc/php")) gives
    // "/opt/homebrew", whose var/run holds the sockets.
    std::string prefix = pathutil::Dir(pathutil::Dir(root));
    for (const auto& number : scanVersionDirs(root, "php-fpm.d")) {
      Version v;
      v.Number = number;
      v.PoolDir = pathutil::Join({root, number, "php-fpm.d"});
      v.SockDir = pathutil::Join({prefix, "var", "run"});
      std::tie(v.FPMBin, v.ReloadUnit) = resolveHomebrewPHPBinary(prefix, number);
      v.manager = Manager::Homebrew;
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Debian installs php-fpm<N> in /usr/sbin, which an ordinary account's
// search path often lacks; the service is php<N>-fpm.
std::vector<Version> detectDebianVersions(const std::string& root, const std::string& sockDir) {
  std::vector<Version> out;
  for (const auto& number : scanVersionDirs(root, "fpm/pool.d")) {
    Version v;
    v.Number = number;
    v.PoolDir = pathutil::Join({root, number, "fpm", "pool.d"});
    v.SockDir = sockDir;
    // Given the /usr/sbin path as well as the bare name, for accounts whose search path lacks it.
    v.FPMBin = findSystemProgram("php-fpm" + number, {"/usr/sbin/php-fpm" + number});
    v.ReloadUnit = "php" + number + "-fpm";
    v.manager = Manager::System;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Version> detectInstalledVersions() {
  std::vector<Version> versions = detectHomebrewVersions(roots().homebrew);
  // Debian's tree is scanned only when Homebrew gives nothing, so a machine with both sees only
  // the Homebrew versions.
  if (versions.empty()) versions = detectDebianVersions(roots().debian, roots().debianSockDir);
  sortVersions(&versions);
  return versions;
}

// Detects afresh on each call and returns the first version whose number matches exactly.
std::pair<Version, bool> ResolveVersion(const std::string& number) {
  for (auto& v : DetectVersions()) {
    if (v.Number == number) return {v, true};
  }
  return {Version{}, false};
}

}  // namespace zun::phpfpm
