// The run family's own parts: its module over the run's context.
#pragma once

#include <string>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "domainmodel/store.h"

namespace zun::cliapp {

class RunModule : public Context {
 public:
  explicit RunModule(const Context& ctx) : Context(ctx) {}
  Error cmdRun(const Words& words);
  // run with the process-manager rule given (tests name systemd for a type).
  Error runEnabledServices(const ProcessRule& managerOf);
  Error runService(const std::string& domain, const domainmodel::Service& service, const ProcessRule& managerOf);
  Error ensurePHPPoolRunning(const std::string& domain, const std::string& service, const std::string& phpVersion);
  Error ensurePM2Runtime();
  // The PHP-FPM versions the enabled services' own pools run under: each
  // that is not running is started, and said so.
  void startPHPFPMVersions(const std::vector<domainmodel::ServiceRef>& enabled);
  // The optional boot registration, offered once the services are up (a
  // "no" to it never stops a needed step). A "no" at its own question is
  // kept, and later runs do not ask again while its mark stays.
  void offerPM2BootRegistration();
  std::string pm2BootDeclinedMark() const;
  // declinedNow: the operator answered no at this step's own question.
  Error registerPM2Startup(bool* declinedNow = nullptr);

 private:
  // The steps of runEnabledServices.
  // The web server started when it is installed and down; its name when it
  // stays down, with the first line of its failed test in why.
  std::string startWebServer(std::string* why);
  // Each service started, one line each; the counts of those running and
  // failed.
  void runEach(const std::vector<domainmodel::ServiceRef>& enabled, const ProcessRule& managerOf, int* running,
               int* failed);
};

}  // namespace zun::cliapp
