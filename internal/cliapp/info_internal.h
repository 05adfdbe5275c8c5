// The info family's own parts: its module over the run's context.
#pragma once

#include <string>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "domainmodel/store.h"

namespace zun::cliapp {

class InfoModule : public Context {
 public:
  explicit InfoModule(const Context& ctx) : Context(ctx) {}
  Error cmdInfo(const Words& words);
  // info with the process-manager rule given (tests name systemd for a type).
  Error infoReport(const Words& words, const ProcessRule& managerOf);
  void printProcessInfo(const std::string& domain, const std::string& service, const domainmodel::Service& svc,
                        const ProcessRule& managerOf);
  void printReachabilityInfo(const std::string& domain, const std::string& service, const std::string& svcType);
};

}  // namespace zun::cliapp
