// PHP-FPM pools on unix: a service's own pool runs as the operator's own
// account and primary group; on Debian its socket's group is the web
// server's workers'.
#include "app.h"
#include "hostprovider/provider.h"
#include "osutil/osutil.h"
#include "phpfpm/phpfpm.h"

namespace zun::cliapp {

Result<phpfpm::Pool> PHPPoolModule::buildPHPPool(const std::string& domain, const std::string& service,
                                       const domainmodel::Service&) {
  auto account = phpfpm::CurrentUnixUser();
  if (!account) return Fail(account.error());
  phpfpm::Pool pool;
  pool.Domain = domain;
  pool.Service = service;
  pool.User = account->user;
  pool.Group = account->group;
  pool.Workspace = phpfpm::WorkspaceOf(Cfg.ZunHome);
  return pool;
}

// Debian's php-fpm runs as root while the web server's workers run as an
// account of their own (www-data): the socket keeps the operator as its
// owner and gets the workers' group, or they are refused (a 502 for every
// request). The group is the running workers' own, else the one the
// server's configuration gives them. Homebrew's php-fpm runs as the
// operator, as does the web server, and could give its sockets no other
// group.
std::string PHPPoolModule::poolSocketGroup(const phpfpm::Version& version) {
  if (version.manager != phpfpm::Manager::System) return "";
  auto provider = Provider();
  if (!provider) return "";
  if (auto workers = provider->Workers()) {
    if (auto name = osutil::LookupGroupName(std::to_string(workers->gid))) return *name;
  }
  std::string group = provider->WorkerGroup();
  if (!osutil::LookupGroupID(group)) return "";
  return group;
}

Error PHPPoolModule::setupPHPPool(const std::string& domain, const std::string& service, const std::string& phpVersion) {
  auto [version, found] = phpfpm::ResolveVersion(phpVersion);
  if (!found) return errf("PHP %s is no longer detected on this host", phpVersion);
  auto account = phpfpm::CurrentUnixUser();
  if (!account) return account.error();
  auto settings = loadPHPSettings(domain, service);
  if (!settings) return settings.error();
  phpfpm::Pool pool;
  pool.Domain = domain;
  pool.Service = service;
  pool.Version = version;
  pool.User = account->user;
  pool.Group = account->group;
  pool.ListenGroup = poolSocketGroup(version);
  pool.Settings = settings->settings;
  pool.PoolSettings = settings->poolSettings;
  pool.Workspace = phpfpm::WorkspaceOf(Cfg.ZunHome);
  if (auto err = phpfpm::WritePool(pool)) return err;
  writePHPSettingsExamples(domain, service, version);
  return Store.SetServicePHPFPM(domain, service, phpVersion, account->group);
}

bool PHPPoolModule::teardownPHPPool(const std::string& domain, const std::string& service) {
  std::string recorded = Store.GetServicePHPVersion(domain, service);
  if (recorded.empty()) return true;
  bool gone = true;
  auto [version, found] = phpfpm::ResolveVersion(recorded);
  if (found) {
    if (auto err = phpfpm::RemovePool(version, domain, service, phpfpm::WorkspaceOf(Cfg.ZunHome))) {
      warn("could not remove php-fpm pool: %s", err);
      gone = false;
    }
  } else {
    warn("could not resolve PHP %s to remove its php-fpm pool (already uninstalled?)", recorded);
  }
  if (auto err = Store.ClearServicePHPFPM(domain, service)) {
    warn("could not clear php-fpm record: %s", err);
    gone = false;
  }
  return gone;
}

// Pools run as the operator's own account, so a tree whose owner or
// contents changed needs no access granted again.
void PHPPoolModule::reapplyPHPPoolAccess(const std::string&, const std::string&) {}

// After a deploy, a pool whose PHP version is gone fails the deploy: the
// operator reinstalls it or re-creates the service.
Error PHPPoolModule::rewritePHPPoolAfterUpdate(const std::string& domain, const std::string& service) {
  return rewritePHPPool(domain, service, false);
}

}  // namespace zun::cliapp
