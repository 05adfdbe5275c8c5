// Windows manages no PHP-FPM installation: php services are served through
// the host-wide PHP_FPM_ENDPOINT. No version is ever detected, so a pool
// recorded on another machine resolves to nothing; what is asked of a pool
// anyway is refused, and removing one has nothing to do.
#include "phpfpm.h"

namespace zun::phpfpm {
namespace {

constexpr const char* kNoPools = "per-service php-fpm pools are not supported on Windows";

}  // namespace

std::vector<Version> DetectVersions() { return {}; }

Error WritePool(const Pool&) { return errors::New(kNoPools); }

Error RemovePool(const Version&, const std::string&, const std::string&, const std::string&) { return {}; }

Error Start(const Version&) { return errors::New("php-fpm is not supported on Windows"); }

bool IsRunning(const Version&) { return false; }

std::vector<int> MasterPIDs(const Version&) { return {}; }

std::string RestartCommand(const Version&) { return ""; }

bool PoolSocketOrphaned(const Version&, const std::string&, const std::string&) { return false; }

ConfigTest TestConfiguration(const Version&) {
  ConfigTest t;
  t.err = errors::New("php-fpm is not supported on Windows");
  return t;
}

bool PoolAlive(const Version&, const std::string&, const std::string&) { return false; }

Error EnsureUser(const std::string&) { return errors::New(kNoPools); }

Error RemoveUser(const std::string&) { return {}; }

Result<std::string> GrantGroupAccess(const std::string&, const std::string&) { return Fail(errors::New(kNoPools)); }

Error ReapplyGroupAccess(const std::string&, const std::string&) { return errors::New(kNoPools); }

}  // namespace zun::phpfpm
