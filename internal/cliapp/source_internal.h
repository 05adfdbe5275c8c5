// The source family's own parts: its module over the run's context, and the
// pull that deploy shares.
#pragma once

#include <string>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"

namespace zun::cliapp {

// git pull in dir; with stash, local changes are parked before and put
// back after. rollbackTarget names the target in the recovery hint.
Error gitPull(const std::string& dir, const std::string& rollbackTarget, bool stash);

class SourceModule : public Context {
 public:
  explicit SourceModule(const Context& ctx) : Context(ctx) {}
  Error cmdSource(const Words& words);
  // Writes and verifies the zip archive of a service or domain folder;
  // gitignoreOverride is "enable", "disable" or "" (the domain's setting).
  Result<std::string> sourceBackup(const std::string& target, const std::string& gitignoreOverride);
  Error sourceClone(const std::string& target, const Words& rest);
  Error preserveDotEnv(const std::string& dest, const std::string& tmp);
  Error preserveDotZun(const std::string& dest, const std::string& tmp);
  Error offerCloneDeploy(const std::string& domain, const std::string& service, const std::string& target);
};

}  // namespace zun::cliapp
