// The workspace as the reports' engine (diagnosis) sees it, over a run's
// context: its settings, records and web server, and what only the command
// layer knows how to do.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "diagnosis/engine.h"

namespace zun::cliapp {

class ReportWorkspace : public diagnosis::Workspace {
 public:
  // Over the run's context; the answers read its settings, records and
  // web server.
  explicit ReportWorkspace(Context& ctx) : ctx_(ctx) {}
  const config::Config& Settings() override { return ctx_.Cfg; }
  domainmodel::Store& Records() override { return ctx_.Store; }
  Result<hostprovider::Provider> WebServer() override { return ctx_.Provider(); }
  Error RuntimeMissing(const std::string& type) override;
  std::optional<std::vector<std::string>> HostFileAsWritten(const hostprovider::Provider& provider,
                                                            const std::string& host, const std::string& enabledFile,
                                                            const std::string& domain, const std::string& service,
                                                            const std::vector<std::string>& serviceHosts,
                                                            const std::vector<phpfpm::Version>* detected) override;
  phpSettingsState PHPSettings(const std::string& domain, const domainmodel::Service& svc,
                               const phpfpm::Version& version) override;
  std::string ServerLabel() override;
  std::pair<std::string, Error> Git(const std::string& dir, const std::vector<std::string>& args,
                                    const std::optional<std::string>& input = std::nullopt) override;

 private:
  Context& ctx_;
  std::set<std::string> gitStalled_;  // folders where a git query overran its bound
};

}  // namespace zun::cliapp
