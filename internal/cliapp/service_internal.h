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
  // ctx is the dispatcher's context (the App), whose host steps removal uses.
  explicit ServiceModule(Context& ctx) : Context(ctx), origin_(ctx) {}
  Error cmdService(const Words& words);
  Error cmdServiceStatus();
  // status with the process-manager rule given (tests name systemd for a type).
  Error serviceStatus(const ProcessRule& managerOf);
  Error cmdServiceChown(const std::string& domain, const std::string& service, const Words& words);
  Result<osutil::User> resolveChownTarget(const Words& words);
  Error chownServiceTree(const std::string& dir, const osutil::User& account);

  // The context the module was made over: the App, whose members the
  // families that are not modules yet still are.
  Context& origin() { return origin_; }

 private:
  Context& origin_;
};

}  // namespace zun::cliapp
