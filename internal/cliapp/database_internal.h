// The database family's own parts: its module over the run's context.
#pragma once

#include <string>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"

namespace zun::cliapp {

class DatabaseModule : public Context {
 public:
  explicit DatabaseModule(const Context& ctx) : Context(ctx) {}
  Error cmdDatabase(const Words& words);
};

}  // namespace zun::cliapp
