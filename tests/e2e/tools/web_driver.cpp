// Test driver for the web-server layer, whose callers (host add, setup, the
// service commands) have not landed yet. The provider is the configured web
// server of the run, built by the application object as every command
// builds it:
//   default-host                      EnsureDefaultHost
//   write-host <flags>                one host-file change (applyHostParams):
//                                     snapshot, write, custom-config
//                                     scaffold, enable, test (restore on
//                                     failure), reload
//   running | start | exists <host> | remove-host <host>
//   listen-addrs <php-fpm program>    DetectListenAddrs
//   endpoint                          the PHP-FPM endpoint in the provider's form
//   cert-owner                        certificateOwner: "<uid>:<gid>"
//   give-cert-files <host>            giveCertificateFilesToOperator
//   deploy-restart <domain>/<service> <type> <manager>
//                                     the restart step of deploy under the
//                                     named process manager (systemd, which
//                                     no service type selects here)
//   status-systemd | run-systemd      service status and run, go and python
//                                     services under systemd
// write-host flags: --host= --target=<domain>/<service> --type= --port=
// --aliases=a,b --preferred= --ssl-cert= --ssl-key= --force-https --acme
// --endpoint= --no-custom. Operations are separated by "--".
#include <memory>
#include <vector>

#include "cliapp/app.h"
#include "cliapp/deploy_internal.h"
#include "cliapp/host_internal.h"
#include "cliapp/run_internal.h"
#include "cliapp/service_internal.h"
#include "cliapp/ssl_internal.h"
#include "domainmodel/names.h"
#include "driver_common.h"
#include "hostprovider/provider.h"
#include "pathutil/pathutil.h"

using namespace zun;

namespace {

cliapp::App* app = nullptr;

Result<hostprovider::WriteParams> paramsFrom(const hostprovider::Provider& provider, const cliapp::flags& f) {
  hostprovider::WriteParams p;
  p.Host = f.Get("host", "");
  auto target = domainmodel::ParseTarget(f.Get("target", ""));
  if (!target) return Fail(target.error());
  p.Domain = target->Domain;
  p.Service = target->Service;
  p.SvcType = f.Get("type", "static");
  p.Port = std::stoi(f.Get("port", "0"));
  auto siteFile = provider.SiteAvailableFile(p.Host);
  if (!siteFile) return Fail(siteFile.error());
  p.SiteFile = *siteFile;
  std::string aliases = f.Get("aliases", "");
  if (!aliases.empty()) p.Aliases = strfmt::Split(aliases, ",");
  p.Preferred = f.Get("preferred", "");
  p.SSLCertFile = f.Get("ssl-cert", "");
  p.SSLKeyFile = f.Get("ssl-key", "");
  p.SSLEnabled = !p.SSLCertFile.empty();
  p.ForceHTTPS = f.Has("force-https");
  if (f.Has("acme")) p.ACMEWebroot = app->Cfg.ACME;
  std::string serviceDir = app->Store.ServiceDir(p.Domain, p.Service);
  p.DocumentRoot = pathutil::Join({serviceDir, "public"});
  p.DefaultPublicPath = pathutil::Join({app->Cfg.Domains, "default", "web", "public"});
  if (!f.Has("no-custom")) p.CustomConfigBaseDir = pathutil::Join({serviceDir, ".zun"});
  if (p.SvcType == "php") {
    p.PHPFPMEndpoint = f.Get("endpoint", "");
    if (p.PHPFPMEndpoint.empty()) {
      auto ep = provider.Name == "nginx" ? hostprovider::PHPFPMEndpointForNginx(app->Cfg)
                                         : hostprovider::PHPFPMEndpointForApache(app->Cfg);
      if (!ep) return Fail(ep.error());
      p.PHPFPMEndpoint = *ep;
    }
  }
  return p;
}

std::string systemdForGoAndPython(std::string_view type) {
  if (type == "go" || type == "python") return "systemd";
  return domainmodel::ProcessProviderFor(type);
}

Error runOp(const std::vector<std::string>& op) {
  const std::string& name = op.at(0);
  if (name == "cert-owner") {
    auto owner = cliapp::SSLModule(*app).certificateOwner();
    if (!owner) return owner.error();
    driver::out.Write(strfmt::Sprintf("%d:%d\n", owner->uid, owner->gid));
    return {};
  }
  if (name == "give-cert-files") {
    cliapp::SSLModule(*app).giveCertificateFilesToOperator(op.at(1));
    return {};
  }
  if (name == "deploy-restart") {
    auto target = domainmodel::ParseTarget(op.at(1));
    if (!target) return target.error();
    return cliapp::DeployModule(*app).deployRestart(target->Domain, target->Service, op.at(2), op.at(3), false);
  }
  if (name == "listen-addrs") {
    for (const auto& addr : hostprovider::DetectListenAddrs(op.at(1))) driver::out.Write(addr + "\n");
    return {};
  }
  // service status and run with go and python services under systemd,
  // which no service type selects in the product.
  if (name == "status-systemd") return cliapp::ServiceModule(*app).serviceStatus(systemdForGoAndPython);
  if (name == "run-systemd") return cliapp::RunModule(*app).runEnabledServices(systemdForGoAndPython);
  auto provider = app->Provider();
  if (!provider) return provider.error();
  if (name == "default-host") {
    auto r = provider->EnsureDefaultHost(app->Store, app->Cfg.Backups, app->Cfg.Logs);
    driver::out.Write(strfmt::Sprintf("skipped=%t regenerated=%t\n", r.skipped, r.regenerated));
    return r.err;
  }
  if (name == "write-host") {
    auto p = paramsFrom(*provider, cliapp::parseFlags(cliapp::Words(op.begin() + 1, op.end())));
    if (!p) return p.error();
    return cliapp::HostModule(*app).applyHostParams(*provider, *p);
  }
  if (name == "running") {
    driver::out.Write(provider->IsRunning() ? "running\n" : "stopped\n");
    return {};
  }
  if (name == "start") return provider->Start();
  if (name == "exists") {
    auto exists = provider->HostExists(op.at(1));
    if (!exists) return exists.error();
    driver::out.Write(*exists ? "yes\n" : "no\n");
    return {};
  }
  if (name == "remove-host") return provider->RemoveHostFiles(op.at(1));
  if (name == "endpoint") {
    auto ep = provider->Name == "nginx" ? hostprovider::PHPFPMEndpointForNginx(app->Cfg)
                                        : hostprovider::PHPFPMEndpointForApache(app->Cfg);
    if (!ep) return ep.error();
    driver::out.Write(*ep + "\n");
    return {};
  }
  return errors::New("unknown operation " + name);
}

}  // namespace

int main(int argc, char** argv) {
  auto cfg = config::Load();
  if (!cfg) {
    driver::err.Write("ERROR: " + cfg.error().Message() + "\n");
    return 1;
  }
  cliapp::App instance(std::move(*cfg), &driver::out, &driver::err, &driver::in);
  app = &instance;
  return driver::RunOps(argc, argv, runOp);
}
