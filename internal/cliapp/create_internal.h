// The create family's own parts: its module over the run's context, with the
// wizard's availability checks and menus.
#pragma once

#include <string>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "phpfpm/phpfpm.h"

namespace zun::cliapp {

// The advice after a failed hosts-file write of the alias (the build's
// own: sudo on unix, an Administrator terminal on Windows).
std::string aliasHostsEntryHint();

struct CreatePlan;

class CreateModule : public Context {
 public:
  explicit CreateModule(const Context& ctx) : Context(ctx) {}
  Error cmdCreate(const Words& words);

  // ---- availability checks ----
  // resuming: a create of this target that did not finish left what is
  // there (its service, its host), which this one finishes.
  Error validateCreateTargetAvailable(const std::string& host, const std::string& domain, const std::string& service,
                                      const std::string& alias, bool resuming = false);
  // The mark a create leaves in the domain folder from its service's add to
  // its end: the next create of the target finishes what it began.
  std::string unfinishedCreateMarker(const std::string& domain, const std::string& service) const;
  // The host of a create of the target that did not finish, when it is
  // this host (the one its mark names, or, without a readable mark, one
  // the record holds); "" when there is none to finish. A mark naming
  // another host is an error: what is left is that host's.
  Result<std::string> unfinishedCreateHost(const std::string& host, const std::string& domain,
                                           const std::string& service);
  Error validateHostAliasAvailable(const std::string& alias, const std::string& domain, const std::string& service);

  // ---- menus ----
  Result<std::string> promptCreateTemplate();
  // versions: at least two, in detection order.
  std::string promptPHPVersion(const std::vector<phpfpm::Version>& versions);
  bool promptAddWebsiteAlias(const std::string& host, const std::string& alias);
  // The host, the alias, or "" for no redirect.
  std::string promptPreferredWebsiteAddress(const std::string& host, const std::string& alias);
  std::string promptSSLProvider(const std::string& defaultProvider);

 private:
  // The steps of cmdCreate, in order; the questions and checks write
  // nothing, the creation steps stop at the first error.
  Result<std::string> askCreateHost(const Words& words);
  Error resolveCreateTarget(CreatePlan& plan);
  Error chooseCreateRuntime(CreatePlan& plan);
  Error chooseCreatePort(CreatePlan& plan);
  void printCreateSummary(const CreatePlan& plan);
  Error createDomainAndService(const CreatePlan& plan);
  Error addCreateAlias(CreatePlan& plan);
  Error offerCreateSSL(const CreatePlan& plan);
  void printCreateReady(const CreatePlan& plan);

};

}  // namespace zun::cliapp
