// The service family's own parts: its module over the run's context.
#pragma once

#include <string>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "osutil/osutil.h"

namespace zun::cliapp {

class ServiceModule : public Context {
 public:
  explicit ServiceModule(const Context& ctx) : Context(ctx) {}
  Error cmdService(const Words& words);
  Error cmdServiceStatus();
  // status with the process-manager rule given (tests name systemd for a type).
  Error serviceStatus(const ProcessRule& managerOf);
  Error cmdServiceChown(const std::string& domain, const std::string& service, const Words& words);
  Result<osutil::User> resolveChownTarget(const Words& words);
  Error chownServiceTree(const std::string& dir, const osutil::User& account);
};

}  // namespace zun::cliapp
