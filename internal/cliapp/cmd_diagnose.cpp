// zun diagnose and zun health: the reports' engine (diagnosis) over this
// run's workspace.
#include "app.h"
#include "cliapp/diagnose.h"
#include "cliapp/host_internal.h"
#include "cliapp/report_workspace.h"
#include "cliapp/source_internal.h"
#include "proc/proc.h"

namespace zun::cliapp {

Error ReportWorkspace::RuntimeMissing(const std::string& type) {
  return ServiceRuntimeModule(ctx_).requireTemplateRuntime(type);
}

phpSettingsState ReportWorkspace::PHPSettings(const std::string& domain, const domainmodel::Service& svc,
                                              const phpfpm::Version& version) {
  return PHPPoolModule(ctx_).readPHPSettingsState(domain, svc.Name, svc, version);
}

std::string ReportWorkspace::ServerLabel() { return HostModule(ctx_).diagServerLabel(); }

std::optional<std::vector<std::string>> ReportWorkspace::HostFileAsWritten(
    const hostprovider::Provider& provider, const std::string& host, const std::string& enabledFile,
    const std::string& domain, const std::string& service, const std::vector<std::string>& serviceHosts,
    const std::vector<phpfpm::Version>* detected) {
  auto siteFile = provider.SiteAvailableFile(host);
  if (!siteFile) return std::nullopt;
  // As host add --replace writes it: with the service's other hosts the
  // file serves and the name it redirects them to.
  auto names = namesInHostFile(provider, enabledFile, host, [&](const std::string& n) {
    return std::any_of(serviceHosts.begin(), serviceHosts.end(),
                       [&](const std::string& h) { return strfmt::EqualFold(h, n); });
  });
  std::string svcType = ctx_.Store.GetServiceType(domain, service);
  int port = 0;
  if (domainmodel::TemplateRequiresPort(svcType)) {
    auto recorded = ctx_.Store.GetServicePort(domain, service);
    if (!recorded) return std::nullopt;
    port = *recorded;
  }
  auto params = HostModule(ctx_).buildWriteParams(provider, host, domain, service, svcType, port, *siteFile,
                                                         names.aliases, names.preferred, detected);
  if (!params) return std::nullopt;
  auto rendered = provider.RenderHostConfig(*params);
  if (!rendered) return std::nullopt;
  return std::move(*rendered);
}

std::pair<std::string, Error> ReportWorkspace::Git(const std::string& dir, const std::vector<std::string>& args,
                                                   const std::optional<std::string>& input) {
  // The site's own account can write its .git: a named pipe for HEAD or a
  // ref holds git in its open for ever. A report asks git with a bound, and
  // asks no more in a folder where git once overran it.
  constexpr int kGitTimeoutMs = 20000;
  if (gitStalled_.count(dir)) return {"", Errorf("git in %s: an earlier query did not end", dir)};
  auto out = gitOutput(dir, args, kGitTimeoutMs, input);
  if (errors::Is(out.second, proc::ErrTimedOut)) gitStalled_.insert(dir);
  return out;
}

}  // namespace zun::cliapp

namespace zun::cliapp::diagnosecmd {

Verdict Run(Context& ctx, const Words& words, bool) {
  if (words.empty()) {
    ctx.usage();
    return {false,
            ctx.errf("target required: zun diagnose <host|domain/service> (for a fleet-wide sweep: zun health)")};
  }
  ReportWorkspace ws(ctx);
  return diagnosis::Engine(ws, ctx.Out, ctx.colorEnabled()).Diagnose(words);
}

Verdict Health(Context& ctx, const Words&, bool jsonMode) {
  ReportWorkspace ws(ctx);
  return diagnosis::Engine(ws, ctx.Out, !jsonMode && ctx.colorEnabled())
      .Health(jsonMode, [&](const jsonio::Value& doc) { return ctx.writeJSON(doc); });
}

}  // namespace zun::cliapp::diagnosecmd
