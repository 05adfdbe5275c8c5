// The PHP-FPM pool of a php service and its settings files, shared by
// service, create, run, deploy, source, rollback, info and the reports:
// one pool per service under its own account, rewritten from the
// service's .zun settings files.
#pragma once

#include <string>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "phpfpm/phpfpm.h"

namespace zun::cliapp {

// Each php-fpm.ini entry as "key = value", in file order, without defaults.
std::vector<std::string> poolSettingSourceLines(const std::vector<phpfpm::PoolSetting>& entries);

class PHPPoolModule : public Context {
 public:
  explicit PHPPoolModule(const Context& ctx) : Context(ctx) {}
  Error setupPHPPool(const std::string& domain, const std::string& service, const std::string& phpVersion);
  // Failures only warn; true when nothing of the pool or its record is left.
  bool teardownPHPPool(const std::string& domain, const std::string& service);
  void reapplyPHPPoolAccess(const std::string& domain, const std::string& service);
#ifdef _WIN32
  // The folder a per-service pool's group is given access to.
  std::string phpPoolDocRoot(const std::string& domain, const std::string& service) const;
  void reapplyOnePHPPoolAccess(const std::string& domain, const domainmodel::Service& record);
#endif
  struct ServicePHPSettings {
    std::vector<phpfpm::Setting> settings;
    std::vector<phpfpm::PoolSetting> poolSettings;
  };
  std::string phpSettingsDir(const std::string& domain, const std::string& service) const;
  std::string phpSettingsPath(const std::string& domain, const std::string& service) const;
  std::string phpPoolSettingsPath(const std::string& domain, const std::string& service) const;
  Result<ServicePHPSettings> loadPHPSettings(const std::string& domain, const std::string& service);
  Error checkPHPSettings(const std::string& domain, const std::string& service);
  phpSettingsState readPHPSettingsState(const std::string& domain, const std::string& service,
                                        const domainmodel::Service& record, const phpfpm::Version& version);
  Result<phpfpm::Pool> buildPHPPool(const std::string& domain, const std::string& service,
                                    const domainmodel::Service& record);
  // The group a pool of the version gives its socket; "" keeps the pool's.
  std::string poolSocketGroup(const phpfpm::Version& version);
  Error rewritePHPPool(const std::string& domain, const std::string& service, bool force);
  // The pool rewrite of a deploy: its failure fails the deploy on unix; on
  // Windows, where no pool can be written, it is a warning.
  Error rewritePHPPoolAfterUpdate(const std::string& domain, const std::string& service);
  void writePHPSettingsExamples(const std::string& domain, const std::string& service, const phpfpm::Version& version);
  Error cmdServiceReload(const std::string& domain, const std::string& service);
  void printPHPSettingsInfo(const std::string& domain, const std::string& service, const domainmodel::Service& record,
                            const phpfpm::Version& version);
};

}  // namespace zun::cliapp
