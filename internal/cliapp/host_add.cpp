// host add: publishing a service under a host name, its target picker, and
// the host-configuration write that every writer of a host file uses
// (fill the parameters, then snapshot, write, scaffold, enable, test and
// reload, putting the snapshot back when the server refuses).
#include <algorithm>

#include "app.h"
#include "domainmodel/names.h"
#include "hostprovider/provider.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm/phpfpm.h"
#include "proc/proc.h"
#include "ssl/ssl.h"

namespace zun::cliapp {

namespace {

// A decimal number as typed (an optional sign, then digits only).
std::optional<long> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

// The files a replacement removes besides the generated pair: files written
// by hand under the host's name, kept so that a refused replacement can put
// them back.
struct otherHostFile {
  std::string path;
  bool isLink = false;
  std::string data;  // the link's target, or the file's content
  bool read = false;
};

std::vector<otherHostFile> saveOtherHostFiles(const hostprovider::Provider& provider, const std::string& host) {
  auto all = hostprovider::candidateHostFiles(provider.SitesAvailable(), provider.SitesEnabled(),
                                              provider.HostConfigName(host), host);
  std::vector<otherHostFile> out;
  for (size_t i = 2; i < all.size(); ++i) {
    const std::string& path = all[i];
    bool seen = false;
    for (const auto& o : out) seen = seen || o.path == path;
    auto info = osutil::Lstat(path);
    if (seen || !info) continue;
    otherHostFile f{path, info->isSymlink, "", false};
    auto data = f.isLink ? osutil::Readlink(path) : osutil::ReadFile(path);
    if (data) {
      f.data = std::move(*data);
      f.read = true;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Error restoreOtherHostFile(const otherHostFile& f) {
  if (osutil::Lstat(f.path)) return {};
  if (!f.read) return Errorf("cannot restore %s: its previous content was not readable when the change started", f.path);
  if (!f.isLink) return osutil::WriteFilePrivileged(f.path, f.data);
  Error err = osutil::Symlink(f.data, f.path);
  if (err && errors::IsPermission(err)) err = hostprovider::runSudo("ln", {"-s", "--", f.data, f.path});
  return err;
}

}  // namespace

Result<hostWizardResult> App::hostAdd(const std::string& host, const flags& f) {
  std::string server = f.Get("server", Cfg.HostProviderName());
  bool replace = f.Has("replace");
  std::string requestedType = f.Get("domain-type", "");
  std::string hostsMode = f.Has("add-hosts") ? "yes" : f.Has("no-hosts") ? "no" : "ask";

  if (auto err = domainmodel::ValidateDomainName(host)) return Fail(err);
  if (server != "nginx" && server != "apache") return Fail(errf("unsupported host provider: %s", server));
  std::string target = f.Get("target", "");
  if (target.empty()) {
    auto picked = promptHostTarget();
    if (!picked) return Fail(picked.error());
    target = *picked;
  }
  auto parsed = domainmodel::ParseTarget(target);
  if (!parsed) return Fail(parsed.error());
  const std::string domain = parsed->Domain;
  const std::string service = parsed->Service;
  if (!Store.ServiceExists(domain, service)) return Fail(errf("service not found: %s/%s", domain, service));
  auto provider = hostprovider::New(server, Cfg);
  if (!provider) return Fail(provider.error());
  std::string svcType = Store.GetServiceType(domain, service);
  if (domainmodel::TemplateRequiresPHP(svcType)) {
    if (auto err = requirePHPRuntime()) return Fail(err);
  }

  auto exists = provider->HostExists(host);
  if (!exists) return Fail(exists.error());
  if (*exists && !replace) {
    warn("Host already exists: %s", host);
    if (!confirmYesDefaultNo("Replace existing host config?")) {
      ok("Host already exists, skipped: %s -> %s/%s", host, domain, service);
      return hostWizardResult{};
    }
  }

  auto def = provider->EnsureDefaultHost(Store, Cfg.Backups, Cfg.Logs);
  if (def.regenerated) {
    warn("default host config pointed at a stale path (previous ZUN_HOME?) -- regenerated for the current workspace");
  }
  if (def.err) return Fail(def.err);
  auto wizard = runHostDomainWizard(host, domain, service, requestedType, hostsMode);
  if (!wizard) return Fail(wizard.error());
  int port = 0;
  if (domainmodel::TemplateRequiresPort(svcType)) {
    auto p = Store.GetServicePort(domain, service);
    if (!p) return Fail(p.error());
    port = *p;
  }
  auto siteFile = provider->SiteAvailableFile(host);
  if (!siteFile) return Fail(siteFile.error());

  // From here the host's files and its registration change together: a run
  // stopped from the terminal or by the system finishes or undoes them
  // first, and the old files of a replacement go only now, after every
  // question, so that leaving at one keeps the working host.
  proc::HoldTermination hold;
  std::optional<hostprovider::HostConfigSnapshot> prior;
  std::vector<otherHostFile> priorOthers;
  if (*exists) {
    auto snapshot = provider->SnapshotHostConfig(host);
    if (!snapshot) return Fail(snapshot.error());
    prior = std::move(*snapshot);
    priorOthers = saveOtherHostFiles(*provider, host);
    provider->RemoveHostFiles(host);
  }
  auto restoreOthers = [&] {
    for (const auto& o : priorOthers) {
      if (auto err = restoreOtherHostFile(o)) warn("could not roll back the host config for %s: %s", host, err);
    }
  };

  // Only a registration this run made is taken back after a failure.
  bool listedBefore = false;
  if (auto hosts = Store.ListHostsForService(domain, service)) {
    listedBefore = std::find(hosts->begin(), hosts->end(), host) != hosts->end();
  }
  bool registered = false;
  if (!listedBefore) {
    if (auto err = Store.AddHostToService(domain, service, host)) {
      warn("could not register %s on %s/%s: %s", host, domain, service, err);
    } else {
      registered = true;
    }
  }

  if (auto err = writeHostConfig(*provider, host, domain, service, svcType, port, *siteFile, {}, "",
                                 prior ? &*prior : nullptr)) {
    if (prior) restoreOthers();
    if (registered) {
      auto undo = [&]() -> Error {
        auto c = Store.LoadServices(domain);
        if (!c) return c.error();
        domainmodel::Service* s = c->FindService(service);
        if (!s) return {};
        std::erase(s->Hosts, host);
        return Store.SaveServices(*c);
      };
      if (auto e = undo()) warn("could not unregister %s after the failed host write: %s", host, e);
    }
    return Fail(err);
  }
  ok("Host ready: %s -> %s/%s", host, domain, service);
  Out->Write(strfmt::Sprintf("Domain Type: %s\n", wizard->DomainType));
  domainTypeSummaryNote(*wizard, host);
  return *wizard;
}

Result<std::string> App::promptHostTarget() {
  auto targets = Store.ListServiceTargets();
  if (!targets) return Fail(targets.error());
  if (targets->empty()) {
    Err->Write("No services found in ZUN_HOME.\nRun one of these first:\n  zun service add <domain>/<service>\n"
               "  zun create app.example.com\n");
    return Fail(errf("no service target available"));
  }
  std::string menu = "\nSelect target service\n\n";
  for (size_t i = 0; i < targets->size(); ++i) menu += strfmt::Sprintf("%d. %s\n", i + 1, (*targets)[i]);
  menu += "\n";
  Err->Write(menu);
  Err->Write("Choose target [1]: ");
  std::string line;
  // The end of input chooses nothing: an unattended run never publishes a
  // host on a service that nobody picked.
  if (!In->ReadLine(&line) && line.empty()) return Fail(errf("cancelled"));
  std::string answer(strfmt::TrimSpace(line));
  if (answer.empty()) answer = "1";
  auto n = parseDecimal(answer);
  if (!n || *n < 1 || *n > static_cast<long>(targets->size())) return Fail(errf("invalid target choice: %s", answer));
  return (*targets)[static_cast<size_t>(*n - 1)];
}

Error App::writeHostConfig(const hostprovider::Provider& provider, const std::string& host, const std::string& domain,
                           const std::string& service, const std::string& svcType, int port,
                           const std::string& siteFile, const std::vector<std::string>& aliases,
                           const std::string& preferred, const hostprovider::HostConfigSnapshot* prior) {
  auto params = buildWriteParams(provider, host, domain, service, svcType, port, siteFile, aliases, preferred);
  if (!params) {
    if (prior) rollbackHostConfig(provider, *prior);
    return params.error();
  }
  return applyHostParams(provider, *params, prior);
}

Result<hostprovider::WriteParams> App::buildWriteParams(const hostprovider::Provider& provider,
                                                        const std::string& host, const std::string& domain,
                                                        const std::string& service, const std::string& svcType,
                                                        int port, const std::string& siteFile,
                                                        const std::vector<std::string>& aliases,
                                                        const std::string& preferred) {
  hostprovider::WriteParams p;
  p.Host = host;
  p.Domain = domain;
  p.Service = service;
  p.SvcType = svcType;
  p.Port = port;
  p.SiteFile = siteFile;
  p.Aliases = aliases;
  p.Preferred = preferred;
  std::string serviceDir = Store.ServiceDir(domain, service);
  p.DocumentRoot = pathutil::Join({serviceDir, "public"});
  p.DefaultPublicPath = pathutil::Join({Cfg.Domains, "default", "web", "public"});
  p.CustomConfigBaseDir = pathutil::Join({serviceDir, ".zun"});
  p.ACMEWebroot = Cfg.ACME;

  if (domainmodel::TemplateRequiresPHP(svcType)) {
    std::string version = Store.GetServicePHPVersion(domain, service);
    if (!version.empty()) {
      const phpfpm::Version* found = nullptr;
      auto versions = phpfpm::DetectVersions();
      for (const auto& v : versions) {
        if (v.Number == version) {
          found = &v;
          break;
        }
      }
      if (!found) {
        return Fail(errf("PHP %s (used by %s/%s's dedicated pool) is no longer detected on this host; run zun doctor",
                         version, domain, service));
      }
      p.PHPFPMEndpoint = "unix:" + phpfpm::SocketPath(*found, domain, service);
      if (provider.Name != "nginx") p.PHPFPMEndpoint = hostprovider::FormatEndpointForApache(p.PHPFPMEndpoint);
    } else {
      auto ep = provider.Name == "nginx" ? hostprovider::PHPFPMEndpointForNginx(Cfg)
                                         : hostprovider::PHPFPMEndpointForApache(Cfg);
      if (!ep) return Fail(ep.error());
      p.PHPFPMEndpoint = *ep;
    }
  }

  // A record that is missing, unreadable or damaged means plain HTTP.
  if (auto loaded = ssl::LoadState(Cfg.SSL, host); loaded.found) {
    p.SSLEnabled = loaded.state.Enabled;
    p.SSLCertFile = loaded.state.CertFile;
    p.SSLKeyFile = loaded.state.KeyFile;
    p.ForceHTTPS = loaded.state.ForceHTTPSOr(Cfg.HostProviderName() == "apache");
  }
  return p;
}

Error App::applyHostParams(const hostprovider::Provider& provider, const hostprovider::WriteParams& params,
                           const hostprovider::HostConfigSnapshot* prior) {
  hostprovider::HostConfigSnapshot snapshot;
  if (prior) {
    snapshot = *prior;
  } else {
    auto taken = provider.SnapshotHostConfig(params.Host);
    if (!taken) return taken.error();
    snapshot = std::move(*taken);
  }
  auto enabledFile = provider.SiteEnabledFile(params.Host);
  if (!enabledFile) return enabledFile.error();
  if (auto err = provider.WriteConfig(params, params.SiteFile)) {
    // The write replaces the file in one step or not at all; only files
    // removed before it (a replacement) need putting back.
    if (prior) rollbackHostConfig(provider, snapshot);
    return err;
  }
  writeCustomConfigScaffold(provider, params);
  if (auto err = provider.EnableHost(params.SiteFile, *enabledFile)) {
    rollbackHostConfig(provider, snapshot);
    return err;
  }
  if (auto err = provider.Test()) {
    rollbackHostConfig(provider, snapshot);
    return errf("%s rejected the configuration for %s, so it was not reloaded and the previous config was restored: %w",
                provider.Name, params.Host, err);
  }
  return provider.Reload();
}

void App::rollbackHostConfig(const hostprovider::Provider& provider, const hostprovider::HostConfigSnapshot& s) {
  Error err = provider.RestoreHostConfig(s);
  // An enabled link that a replacement removed is made again (the restore
  // keeps links, it does not recreate them).
  if (!err && s.separateEnabled && s.enabledFound && s.enabledIsLink && !osutil::Lstat(s.enabledFile)) {
    err = provider.EnableHost(s.availableFile, s.enabledFile);
  }
  if (err) {
    warn("could not roll back the host config for %s: %s", s.Host, err);
    warn("the configuration on disk is invalid -- fix it before the next %s reload, or every site on this machine "
         "will stay down",
         provider.Name);
  }
}

}  // namespace zun::cliapp
