// PHP-FPM pools on Windows. A service's own pool would run under an account
// of its own (PoolName), whose group is given access to the document root
// and recorded with the service; phpfpm refuses those steps here, so this
// path is reached only through records written on another machine. Those
// are met with warnings, never with a failed command.
#include "app.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm/phpfpm.h"

namespace zun::cliapp {

std::string PHPPoolModule::phpPoolDocRoot(const std::string& domain, const std::string& service) const {
  return pathutil::Join({Store.ServiceDir(domain, service), "public"});
}

Result<phpfpm::Pool> PHPPoolModule::buildPHPPool(const std::string& domain, const std::string& service,
                                       const domainmodel::Service& record) {
  if (record.PHPPoolGroup.empty()) {
    return Fail(errf(
        "service %s/%s has a php-fpm pool but no recorded pool group -- re-create the pool before changing its PHP "
        "settings",
        domain, service));
  }
  phpfpm::Pool pool;
  pool.Domain = domain;
  pool.Service = service;
  pool.User = phpfpm::PoolName(domain, service);
  pool.Group = record.PHPPoolGroup;
  pool.Workspace = phpfpm::WorkspaceOf(Cfg.ZunHome);
  return pool;
}

// No installation is managed here, so no socket needs another group.
std::string PHPPoolModule::poolSocketGroup(const phpfpm::Version&) { return ""; }

Error PHPPoolModule::setupPHPPool(const std::string& domain, const std::string& service, const std::string& phpVersion) {
  auto [version, found] = phpfpm::ResolveVersion(phpVersion);
  if (!found) return errf("PHP %s is no longer detected on this host", phpVersion);
  std::string account = phpfpm::PoolName(domain, service);
  std::string docRoot = phpPoolDocRoot(domain, service);
  if (auto err = phpfpm::EnsureUser(account)) return err;
  auto group = phpfpm::GrantGroupAccess(docRoot, account);
  if (!group) return group.error();
  auto settings = loadPHPSettings(domain, service);
  if (!settings) return settings.error();
  phpfpm::Pool pool;
  pool.Domain = domain;
  pool.Service = service;
  pool.Version = version;
  pool.User = account;
  pool.Group = *group;
  pool.Settings = settings->settings;
  pool.PoolSettings = settings->poolSettings;
  pool.Workspace = phpfpm::WorkspaceOf(Cfg.ZunHome);
  if (auto err = phpfpm::WritePool(pool)) return err;
  writePHPSettingsExamples(domain, service, version);
  return Store.SetServicePHPFPM(domain, service, phpVersion, *group);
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
  if (auto err = phpfpm::RemoveUser(phpfpm::PoolName(domain, service))) {
    warn("could not remove php-fpm pool user: %s", err);
    gone = false;
  }
  if (auto err = Store.ClearServicePHPFPM(domain, service)) {
    warn("could not clear php-fpm record: %s", err);
    gone = false;
  }
  return gone;
}

// After a checkout changed the tree, the pool account's group gets its
// access to the document root again.
void PHPPoolModule::reapplyPHPPoolAccess(const std::string& domain, const std::string& service) {
  auto services = Store.LoadServices(domain);
  if (!services) return;
  for (const auto& record : services->Services) {
    if (service.empty() || record.Name == service) reapplyOnePHPPoolAccess(domain, record);
  }
}

void PHPPoolModule::reapplyOnePHPPoolAccess(const std::string& domain, const domainmodel::Service& record) {
  if (record.PHPVersion.empty()) return;
  const std::string& s = record.Name;
  if (record.PHPPoolGroup.empty()) {
    // Re-creating the pool records its group; removing the service deletes
    // its folder, hence the backup first.
    warn("service %s/%s has a php-fpm pool but no recorded pool group -- re-create the pool to repair it "
         "(`zun source backup %s/%s`, then `zun service remove %s/%s` and `zun service add %s/%s`)",
         domain, s, domain, s, domain, s, domain, s);
    return;
  }
  std::string docRoot = phpPoolDocRoot(domain, s);
  if (!osutil::Stat(docRoot)) {
    warn("service %s/%s has a php-fpm pool but no document root at %s -- pool access not re-granted", domain, s,
         docRoot);
    return;
  }
  if (auto err = phpfpm::ReapplyGroupAccess(docRoot, record.PHPPoolGroup)) {
    warn("could not re-grant php-fpm pool access to %s: %s", docRoot, err);
    info("Run manually: sudo chgrp -R %s %s && sudo chmod -R g+rX %s", record.PHPPoolGroup, docRoot, docRoot);
  }
}

// No pool can be rewritten here, so a deploy of a service whose pool was
// recorded elsewhere warns once and goes on to its restart.
Error PHPPoolModule::rewritePHPPoolAfterUpdate(const std::string& domain, const std::string& service) {
  if (auto err = rewritePHPPool(domain, service, false)) warn("%s", err);
  return {};
}

}  // namespace zun::cliapp
