// The info family's own parts: its module over the run's context.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "domainmodel/store.h"

namespace zun::cliapp {

// The lines of a process manager's own status text shown by info.
inline constexpr size_t maxDumpLines = 25;
// The text without its trailing line feeds, cut to its first max lines
// (nothing marks the cut).
std::string truncateLines(std::string_view text, size_t max);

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
