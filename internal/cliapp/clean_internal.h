// The clean and reset family's own parts: what is left of the workspace
// and of the web server's files.
#pragma once

#include <string>
#include <vector>

#include "cliapp/context.h"
#include "hostprovider/provider.h"

namespace zun::cliapp {

class CleanModule : public Context {
 public:
  explicit CleanModule(const Context& ctx) : Context(ctx) {}
  Error cmdClean(const Words& words);
  Error cmdReset(const Words& words);
  // Every domain's records readable; otherwise the warning has been given
  // and orphans must be kept.
  bool recordsReadable();
  // zun__*.conf and default-host entries left in the provider's folders.
  std::vector<std::string> leftoverHostFiles(const hostprovider::Provider& provider);
};

}  // namespace zun::cliapp
