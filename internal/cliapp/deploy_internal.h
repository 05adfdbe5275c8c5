// The deploy family's own parts: its module over the run's context.
#pragma once

#include <string>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"

namespace zun::cliapp {

// A step that changes the tree or builds in it: the program in dir, its
// output on the terminal, no input.
Error runInFolder(const std::string& dir, const std::string& program, const Words& args);
// The package.json in dir has a "build" entry among its "scripts" texts; an
// unreadable, oversized or undecodable file has none.
bool hasBuildScript(const std::string& dir);

class DeployModule : public Context {
 public:
  explicit DeployModule(const Context& ctx) : Context(ctx) {}
  Error cmdDeploy(const Words& words);
  // The last step of a deploy: the web server reloaded (noRestart, or no
  // process manager), or the process restarted under its manager ("pm2",
  // "systemd") and checked to be running.
  Error deployRestart(const std::string& domain, const std::string& service, const std::string& serviceType,
                      const std::string& manager, bool noRestart);
  Error cmdRollback(const Words& words);

 private:
  // The steps of cmdDeploy.
  // The service a deploy's first word names (a host or <domain>/<service>).
  Result<std::string> deployTarget(const std::string& word);
  // The installs and builds the change between the revisions calls for
  // (all of them with force).
  Error installAndBuild(const std::string& domain, const std::string& service, const std::string& type,
                        const std::string& before, const std::string& after, bool force);
};

}  // namespace zun::cliapp
