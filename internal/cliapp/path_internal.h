// The path family's own parts: its module over the run's context.
#pragma once

#include <string>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"

namespace zun::cliapp {

class PathModule : public Context {
 public:
  explicit PathModule(const Context& ctx) : Context(ctx) {}
  Error pathPick();
  Error cmdPath(const Words& words);
  Error cmdShellInit(const Words& words);
};

}  // namespace zun::cliapp
