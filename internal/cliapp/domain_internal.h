// The domain family's own parts: its module over the run's context.
#pragma once

#include <string>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"

namespace zun::cliapp {

class DomainModule : public Context {
 public:
  explicit DomainModule(const Context& ctx) : Context(ctx) {}
  Error cmdDomain(const Words& words);
};

}  // namespace zun::cliapp
