// PHP-FPM installations and the per-service pools: which versions are
// installed, a service's pool name, file and socket, the pool file's text, the
// write-test-apply transaction with its rollback, removal, start and the
// running and liveness checks; and the two per-service settings files
// (.zun/php.ini and .zun/php-fpm.ini) with their allow and deny tables.
//
// Two layouts are known. Homebrew's: <root>/<N>/php-fpm.d under
// /opt/homebrew/etc/php or /usr/local/etc/php, sockets in <prefix>/var/run,
// controlled by "brew services" (restarted to apply). When no Homebrew root
// gives a version, Debian's: /etc/php/<N>/fpm/pool.d, sockets in /run/php, the
// program php-fpm<N>, controlled by the system's service manager (systemctl
// where systemd runs, else service) as root after the run's consent question.
// Nothing is cached; every call looks at the machine afresh.
//
// Entry points: DetectVersions, WritePool, RemovePool, TestConfiguration
// (php-fpm -t with its ErrorLines), PoolAlive, PoolUpToDate, CheckPoolOwner.
//
// Invariants:
// - A pool change is snapshot, write, `php-fpm -t`, apply, and restore on
//   failure (started again when the failed apply left the master down).
//   Debian's master is reloaded gracefully so other sites' requests queue
//   instead of failing; the reload counts only once the master wrote its pid
//   again, runs, and the written pool's socket answers (at most 10 s).
// - A graceful reload keeps an existing socket's owner and group, so WritePool
//   sets listen.owner/listen.group on the socket itself when they changed.
// - Pools run as the operator's account (osutil::CurrentUnixUser). A pool file
//   is replaced or removed only when its first line names this workspace, or
//   it is an earlier version's file in that version's form for the same
//   account (CheckPoolOwner).
// - The .zun settings files are read as regular files of at most 1 MiB.
//
// On Windows no installation is managed: DetectVersions is empty and pool
// writes refuse.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "osutil/osutil.h"

namespace zun::phpfpm {

// Who starts and restarts an installation.
enum class Manager {
  Homebrew,  // brew services <verb> <ReloadUnit>
  System,    // systemctl or service, elevated: <ReloadUnit> is the unit
};

// One detected PHP-FPM installation.
struct Version {
  std::string Number;      // "8.3": the version folder's name
  std::string PoolDir;     // the folder whose pool files it loads
  std::string SockDir;     // the folder of the pool sockets
  std::string FPMBin;      // the php-fpm program; empty when none was found
  std::string ReloadUnit;  // "php@8.3" or "php" (Homebrew), "php8.3-fpm" (Debian)
  Manager manager = Manager::Homebrew;

  bool operator==(const Version&) const = default;
};

// One accepted line of .zun/php.ini.
struct Setting {
  std::string Key;
  std::string Value;
  bool admin = false;  // written as php_admin_value (PHP_INI_SYSTEM keys)

  bool operator==(const Setting&) const = default;
};

// One accepted line of .zun/php-fpm.ini.
struct PoolSetting {
  std::string Key;
  std::string Value;

  bool operator==(const PoolSetting&) const = default;
};

// What one pool file is rendered from.
struct Pool {
  std::string Domain;
  std::string Service;
  phpfpm::Version Version;
  std::string User;
  std::string Group;
  std::string ListenOwner;  // empty: User
  std::string ListenGroup;  // empty: Group
  std::vector<Setting> Settings;
  std::vector<PoolSetting> PoolSettings;
  // The workspace that writes the pool (WorkspaceOf its root), named in
  // the file's first line: the pool folder is the whole machine's, and a
  // pool of the same name may be another workspace's.
  std::string Workspace;
};

inline constexpr size_t maxPoolNameLen = 32;
inline constexpr int poolDialTimeoutMs = 300;
inline constexpr size_t maxSettingValueLen = 256;
// The largest .zun/php.ini or .zun/php-fpm.ini that is read.
inline constexpr size_t maxSettingsFileLen = 1 << 20;
inline constexpr int DefaultMaxChildren = 5;

// ---- Versions ----

// Windows manages no PHP-FPM installation: the list is always empty there.
std::vector<Version> DetectVersions();
std::pair<Version, bool> ResolveVersion(const std::string& number);

// ---- Names and files ----

std::string PoolName(const std::string& domain, const std::string& service);
std::string PoolFilePath(const Version& v, const std::string& domain, const std::string& service);
std::string SocketPath(const Version& v, const std::string& domain, const std::string& service);
std::string PoolFileContent(const Pool& p);
// The workspace root as pool files name it: absolute, links resolved.
std::string WorkspaceOf(const std::string& zunHome);
// The comment line that opens a pool file written for the workspace.
std::string PoolMarker(const std::string& workspace);
// Whether the workspace may replace or remove ("replace", "remove") the
// pool file holding text: its marker names the workspace, or it is a file
// of an earlier version (no marker) in that version's form for the same
// account. Anything else, another workspace's or a person's, is refused
// with an error naming the file.
Error CheckPoolOwner(const std::string& path, std::string_view text, const std::string& verb,
                     const std::string& workspace, const std::string& poolName, const std::string& socket,
                     const std::string& user);

// ---- The installation and its pools ----

Error WritePool(const Pool& p);
// Removes the pool file only when the workspace may (CheckPoolOwner).
Error RemovePool(const Version& v, const std::string& domain, const std::string& service,
                 const std::string& workspace);
// Starts the installation; refused while a master of it runs whose pid
// file cannot be seen (a second one would take over its pools' sockets).
Error Start(const Version& v);
bool IsRunning(const Version& v);
// The installation's live master processes as the process table shows
// them, whatever its pid file says: those under the master's title that run
// its program as the account its master runs as.
std::vector<int> MasterPIDs(const Version& v);
// The operator's command that restarts the installation as zun does:
// "sudo systemctl restart <unit>" or "sudo service <unit> restart" on the
// Debian layout, "brew services restart <unit>" on Homebrew's; "" where
// none is managed.
std::string RestartCommand(const Version& v);
// The pool's workers run but its socket file is gone: the master holds the
// listening socket of a deleted file, which a graceful reload inherits as
// it is, so only a full restart makes the file again.
bool PoolSocketOrphaned(const Version& v, const std::string& domain, const std::string& service);
// php-fpm's own test of the installation's configuration (`<php-fpm> -t`,
// as root on the Debian layout, whose master configuration opens root's
// files): whether it ran, whether it passed, and the error lines of a
// failed test; err when it could not run (no program, elevation declined).
struct ConfigTest {
  bool ran = false;
  bool ok = false;
  std::string output;               // the test's whole output
  std::vector<std::string> errors;  // ErrorLines of a failed test
  Error exit;                       // how a failed test ended
  Error err;
};
ConfigTest TestConfiguration(const Version& v);
// The error lines of php-fpm's output ("... ERROR: ...", its time stamps
// left out, and PHP's own "PHP: ..." lines); all non-blank lines when there
// are none.
std::vector<std::string> ErrorLines(std::string_view output);
bool PoolAlive(const Version& v, const std::string& domain, const std::string& service);
std::vector<int> PoolWorkerPIDs(const std::string& domain, const std::string& service);

#ifdef _WIN32
// The account a per-service pool runs under and its group's access to the
// document root. Windows runs no per-service pools: EnsureUser,
// GrantGroupAccess and ReapplyGroupAccess refuse, RemoveUser does nothing.
Error EnsureUser(const std::string& account);
Error RemoveUser(const std::string& account);
// The group given access, to be recorded with the service.
Result<std::string> GrantGroupAccess(const std::string& docRoot, const std::string& account);
Error ReapplyGroupAccess(const std::string& docRoot, const std::string& group);
#endif

// The account pools run as: the current user and its primary group.
using UnixAccount = osutil::UnixAccount;
inline Result<UnixAccount> CurrentUnixUser() { return osutil::CurrentUnixUser(); }

// ---- Settings files ----

Result<std::vector<Setting>> LoadSettings(const std::string& path);
Result<std::vector<PoolSetting>> LoadPoolSettings(const std::string& path);
Result<std::vector<Setting>> ParseSettings(std::string_view data);
Result<std::vector<PoolSetting>> ParsePoolSettings(std::string_view data);
std::vector<std::string> SettingLines(const std::vector<Setting>& settings);
std::vector<std::string> PoolSettingLines(const std::vector<PoolSetting>& poolSettings);
std::string renderSettings(const std::vector<Setting>& settings);
std::vector<std::string> AllowedSettingKeys();
std::vector<std::string> AllowedPoolSettingKeys();

struct UpToDate {
  bool upToDate = false;
  bool readable = false;
};
UpToDate PoolUpToDate(const Pool& pool);

// ---- Reference copies of the settings files ----

std::string renderPHPSettingsExample(const std::string& settingsPath, const std::string& phpVersion);
std::string renderPHPPoolSettingsExample(const std::string& settingsPath, const std::string& phpVersion);

// ---- Internal steps, exposed for tests ----

// Where installations are looked for. The product uses the default; tests
// point it at temporary trees.
struct Roots {
  std::vector<std::string> homebrew = {"/opt/homebrew/etc/php", "/usr/local/etc/php"};
  std::string debian = "/etc/php";
  std::string debianSockDir = "/run/php";
};
void SetRootsForTest(const Roots& roots);

// Every installation of the known layouts (DetectVersions on unix).
std::vector<Version> detectInstalledVersions();
// Version folders of a root: folders themselves (not links) named
// "<digits>.<digits>" that hold the pool subfolder; in name order.
std::vector<std::string> scanVersionDirs(const std::string& root, const std::string& poolSubdir);
std::vector<Version> detectHomebrewVersions(const std::vector<std::string>& roots);
std::vector<Version> detectDebianVersions(const std::string& root, const std::string& sockDir);
// FPMBin and ReloadUnit of a Homebrew version.
std::pair<std::string, std::string> resolveHomebrewPHPBinary(const std::string& prefix, const std::string& number);
bool phpFPMVersionMatches(const std::string& program, const std::string& number);
// The fields of the service's row in "brew services list"; empty when brew
// cannot run or has no such row.
std::vector<std::string> brewServiceRow(const std::string& name);
bool brewServiceExists(const std::string& name);
bool brewServiceStarted(const std::string& name);
// Whether a command line (its arguments joined by blanks) is the title of
// an installation's master process.
bool isMasterCommandLine(const Version& v, std::string_view joined);
// The same, or the master while a graceful reload re-executes it, before it
// has its title again.
bool isReexecutingMaster(const Version& v, std::string_view joined);
// The pid file of a Debian installation's master.
std::string masterPIDFile(const Version& v);
// The log the installation's master writes (its error_log, else Debian's
// /var/log/php<N>-fpm.log).
std::string masterLogFile(const Version& v);
// The process title php-fpm gives the workers of a pool.
std::string poolWorkerTitle(const std::string& poolName);

// The value of pm, when the file sets it, is one of the three modes.
Error checkProcessManagerMode(const std::vector<PoolSetting>& poolSettings);

}  // namespace zun::phpfpm
