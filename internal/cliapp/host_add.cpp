// host add: publishing a service under a host name, its target picker, and
// the host-configuration write that every writer of a host file uses
// (fill the parameters, then snapshot, write, scaffold, enable, test and
// reload, putting the snapshot back when the server refuses).
#include <algorithm>

#include "app.h"
#include "cliapp/host_internal.h"
#include "cliapp/ssl_internal.h"
#include "domainmodel/names.h"
#include "hostprovider/provider.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm/phpfpm.h"
#include "proc/proc.h"
#include "ssl/ssl.h"

namespace zun::cliapp {

const Error ErrNotLoaded = errors::New("the web server has not loaded the change");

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

SavedHostFile saveHostFile(const std::string& path) {
  SavedHostFile f{path, false, "", false};
  auto info = osutil::Lstat(path);
  if (!info) return f;
  f.isLink = info->isSymlink;
  auto data = f.isLink ? osutil::Readlink(path) : osutil::ReadFile(path);
  if (data) {
    f.data = std::move(*data);
    f.read = true;
  }
  return f;
}

Error restoreSavedFile(const SavedHostFile& f) {
  if (osutil::Lstat(f.path)) return {};
  if (!f.read) return Errorf("cannot restore %s: its previous content was not readable when the change started", f.path);
  if (!f.isLink) return osutil::WriteFilePrivileged(f.path, f.data);
  Error err = osutil::Symlink(f.data, f.path);
  // Root's folder: the link is made by the pinned elevated step, in the
  // folder checked and never into a folder there.
  if (err && errors::IsPermission(err)) err = hostprovider::symlinkElevated(f.data, f.path);
  return err;
}

}  // namespace

int proxiedPort(const domainmodel::Store& store, const std::string& domain, const std::string& service,
                const std::string& svcType) {
  if (!domainmodel::TemplateRequiresPort(svcType)) return 0;
  auto port = store.GetServicePort(domain, service);
  return port ? *port : 0;
}

HostFileNames namesInHostFile(const hostprovider::Provider& provider, const std::string& path, const std::string& host,
                              const std::function<bool(const std::string&)>& keep) {
  HostFileNames names;
  for (const auto& n : provider.ServedNames(path)) {
    if (!strfmt::EqualFold(n, host) && (!keep || keep(n))) names.aliases.push_back(n);
  }
  std::string preferred = provider.PreferredName(path);
  if (strfmt::EqualFold(preferred, host)) {
    names.preferred = host;
  } else if (std::any_of(names.aliases.begin(), names.aliases.end(),
                         [&](const std::string& a) { return strfmt::EqualFold(a, preferred); })) {
    names.preferred = preferred;
  }
  return names;
}

namespace {

// The service a host add publishes: --target, else the service the host is
// on record with, else the operator's pick. A host on record stays on its
// service unless --target moves it: a rewrite (after a custom-config edit)
// never sends a live site elsewhere.
Result<domainmodel::Target> hostAddTarget(HostModule& m, const std::string& typedHost, const flags& f) {
  std::string target = f.Get("target", "");
  if (target.empty()) {
    auto recorded = m.Store.ResolveHost(typedHost);
    if (!recorded) return Fail(recorded.error());
    target = *recorded;
  }
  if (target.empty()) {
    auto picked = m.promptHostTarget();
    if (!picked) return Fail(picked.error());
    target = *picked;
  }
  auto parsed = domainmodel::ParseTarget(target);
  if (!parsed) return Fail(parsed.error());
  if (!m.Store.ServiceExists(parsed->Domain, parsed->Service)) {
    return Fail(m.errf("service not found: %s/%s", parsed->Domain, parsed->Service));
  }
  return parsed;
}

// What a host's existing files serve before the add rewrites them.
struct NamesBefore {
  // Another host's file that serves the name as an alias gives it up: a
  // name is served by one file.
  std::vector<hostprovider::WriteParams> rewrites;
  // The names its file carried besides it lose that file, but for a host
  // written again on its own service: there the file keeps the service's
  // other hosts it serves and its preferred name, as a certificate or the
  // create wizard put them in (the rewrite that mends a hand edit).
  std::vector<std::string> alsoServed;
  HostFileNames kept;
  // The host was on the service's record before this add.
  bool listedBefore = false;
};

Result<NamesBefore> namesBefore(HostModule& m, const hostprovider::Provider& provider, const std::string& host,
                                const std::string& siteFile, const std::string& domain, const std::string& service,
                                bool exists) {
  NamesBefore names;
  std::vector<std::string> serviceHosts;
  if (auto hosts = m.Store.ListHostsForService(domain, service)) serviceHosts = std::move(*hosts);
  auto onService = [&](const std::string& name) {
    return std::any_of(serviceHosts.begin(), serviceHosts.end(),
                       [&](const std::string& h) { return strfmt::EqualFold(h, name); });
  };
  names.listedBefore = onService(host);
  if (!exists) return names;
  auto found = m.filesWithoutName(provider, host);
  if (!found) return Fail(found.error());
  names.rewrites = std::move(*found);
  if (names.listedBefore) names.kept = namesInHostFile(provider, siteFile, host, onService);
  for (const auto& name : m.namesAlsoServed(provider, host)) {
    if (std::none_of(names.kept.aliases.begin(), names.kept.aliases.end(),
                     [&](const std::string& a) { return strfmt::EqualFold(a, name); })) {
      names.alsoServed.push_back(name);
    }
  }
  return names;
}

// The default host, regenerated when it points at another workspace.
Error ensureDefaultHost(HostModule& m, const hostprovider::Provider& provider) {
  auto def = provider.EnsureDefaultHost(m.Store, m.Cfg.Backups, m.Cfg.Logs);
  if (def.regenerated) {
    m.warn("default host config pointed at a stale path (previous ZUN_HOME?) -- regenerated for the current "
           "workspace");
  }
  return def.err;
}

// The service's port for a type its host file proxies to, else 0; an
// unreadable port fails the add (proxiedPort reads it as 0).
Result<int> hostFilePort(HostModule& m, const std::string& domain, const std::string& service,
                         const std::string& svcType) {
  if (!domainmodel::TemplateRequiresPort(svcType)) return 0;
  return m.Store.GetServicePort(domain, service);
}

// The host's registration on its service, and where it was taken from.
struct Registration {
  bool registered = false;  // this run added it to the service's record
  std::vector<domainmodel::Store::HostPlace> movedFrom;
};

// The host is registered on this service alone (a replacement moves it):
// here first, then taken off the others, so that it is in a record at
// every step.
Result<Registration> registerHost(HostModule& m, const std::string& host, const std::string& domain,
                                  const std::string& service, bool listedBefore) {
  Registration reg;
  if (!listedBefore) {
    if (auto err = m.Store.AddHostToService(domain, service, host)) {
      return Fail(Errorf("could not register %s on %s/%s: %w", host, domain, service, err));
    }
    reg.registered = true;
  }
  if (auto taken = m.Store.TakeHostFromOtherServices(host, domain, service)) {
    reg.movedFrom = std::move(*taken);
  } else {
    m.warn("could not take %s off its other services: %s", host, taken.error());
  }
  return reg;
}

// Only what this run changed is taken back, in the reverse order: the host
// stays in a record throughout.
Error undoRegistration(HostModule& m, const Registration& reg, const std::string& host, const std::string& domain,
                       const std::string& service) {
  if (auto e = m.Store.PutHostBack(reg.movedFrom)) return e;
  if (!reg.registered) return {};
  auto c = m.Store.LoadServices(domain);
  if (!c) return c.error();
  domainmodel::Service* s = c->FindService(service);
  if (!s) return {};
  std::erase(s->Hosts, host);
  domainmodel::DropHostsEntries(*s, host);
  return m.Store.SaveServices(*c);
}

}  // namespace

Result<hostWizardResult> HostModule::hostAdd(const std::string& typedHost, const flags& f) {
  std::string server = f.Get("server", Cfg.HostProviderName());
  bool replace = f.Has("replace");
  std::string requestedType = f.Get("domain-type", "");
  std::string hostsMode = f.Has("add-hosts") ? "yes" : f.Has("no-hosts") ? "no" : "ask";

  if (auto err = domainmodel::ValidateDomainName(typedHost)) return Fail(err);
  if (server != "nginx" && server != "apache") return Fail(errf("unsupported host provider: %s", server));
  auto parsed = hostAddTarget(*this, typedHost, f);
  if (!parsed) return Fail(parsed.error());
  const std::string domain = parsed->Domain;
  const std::string service = parsed->Service;
  auto provider = ProviderNamed(server);
  if (!provider) return Fail(provider.error());
  std::string svcType = Store.GetServiceType(domain, service);
  if (domainmodel::TemplateRequiresPHP(svcType)) {
    if (auto err = ServiceRuntimeModule(*this).requirePHPRuntime()) return Fail(err);
  }

  // One host whatever the letter case it is typed in: the spelling the
  // workspace already has.
  const std::string host = hostSpelling(*provider, typedHost);
  auto exists = provider->HostExists(host);
  if (!exists) return Fail(exists.error());
  if (*exists && !replace) {
    warn("Host already exists: %s", host);
    if (!confirmYesDefaultNo("Replace existing host config?")) {
      ok("Host already exists, skipped: %s -> %s/%s", host, domain, service);
      return hostWizardResult{};
    }
  }

  if (auto err = ensureDefaultHost(*this, *provider)) return Fail(err);
  auto wizard = runHostDomainWizard(host, domain, service, requestedType, hostsMode);
  if (!wizard) return Fail(wizard.error());
  auto port = hostFilePort(*this, domain, service, svcType);
  if (!port) return Fail(port.error());
  auto siteFile = provider->SiteAvailableFile(host);
  if (!siteFile) return Fail(siteFile.error());
  auto names = namesBefore(*this, *provider, host, *siteFile, domain, service, *exists);
  if (!names) return Fail(names.error());

  // From here the host's files and its registration change together: a run
  // stopped from the terminal or by the system finishes or undoes them
  // first. A run killed outright leaves the host served and registered at
  // every step, and the same command finishes the change: the host's new
  // file replaces the old one in one step, and its other files (written by
  // hand, or under another letter case) go only once it is in place.
  proc::HoldTermination hold;
  if (auto err = ssl::ClearPairLeftovers(Cfg.SSL, host)) {
    warn("could not clear what a stopped certificate change of %s left: %s", host, err);
  }
  HostFilesBefore before;
  if (*exists) {
    if (auto err = keepHostFiles(*provider, host, before)) return Fail(err);
    if (auto err = writeFilesWithoutName(*provider, names->rewrites, before)) return Fail(err);
  }

  // A host file without its record would be served yet unknown to every
  // command: nothing is written for a host that cannot be registered.
  auto reg = registerHost(*this, host, domain, service, names->listedBefore);
  if (!reg) {
    if (*exists) restoreHostFiles(*provider, before);
    return Fail(reg.error());
  }
  if (auto err = writeHostConfig(*provider, host, domain, service, svcType, *port, *siteFile, names->kept.aliases,
                                 names->kept.preferred, *exists ? &before : nullptr)) {
    // Written and tested, not loaded: the records describe what is on disk.
    if (errors::Is(err, ErrNotLoaded)) return Fail(err);
    if (auto e = undoRegistration(*this, *reg, host, domain, service)) {
      warn("could not unregister %s after the failed host write: %s", host, e);
    }
    return Fail(err);
  }
  warnNamesLeftUnserved(*provider, host, names->alsoServed);
  // Within create, which names the folder and the fix at its end, a host
  // the workers cannot serve only goes without its ready line.
  bool reachable = true;
  if (auto err = documentRootOutOfReach(*provider, domain, service,
                                        strfmt::Sprintf("The host %s is configured", host))) {
    if (!deferReachCheck) return Fail(err);
    reachable = false;
  }
  if (reachable) ok("Host ready: %s -> %s/%s", host, domain, service);
  Out->Write(strfmt::Sprintf("Domain Type: %s\n", wizard->DomainType));
  domainTypeSummaryNote(*wizard, host);
  return *wizard;
}

Result<std::string> HostModule::promptHostTarget() {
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

Error HostModule::writeHostConfig(const hostprovider::Provider& provider, const std::string& host,
                                  const std::string& domain, const std::string& service, const std::string& svcType,
                                  int port, const std::string& siteFile, const std::vector<std::string>& aliases,
                                  const std::string& preferred, HostFilesBefore* prior) {
  auto params = buildWriteParams(provider, host, domain, service, svcType, port, siteFile, aliases, preferred);
  if (!params) {
    if (prior) restoreHostFiles(provider, *prior);
    return params.error();
  }
  return applyHostParams(provider, *params, prior);
}

Result<hostprovider::WriteParams> HostModule::buildWriteParams(const hostprovider::Provider& provider,
                                                               const std::string& host, const std::string& domain,
                                                               const std::string& service, const std::string& svcType,
                                                               int port, const std::string& siteFile,
                                                               const std::vector<std::string>& aliases,
                                                               const std::string& preferred,
                                                               const std::vector<phpfpm::Version>* detected) {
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
      std::vector<phpfpm::Version> own;
      if (!detected) own = phpfpm::DetectVersions();
      for (const auto& v : detected ? *detected : own) {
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
      // A root run over the operator's files (certbot's hook) has only
      // root's own settings: the host it rewrites keeps the endpoint its
      // file names, which a run with the operator's settings wrote.
      if (!ep && Cfg.SystemProgramsOnly) {
        if (auto text = osutil::ReadRegularFile(siteFile, 1 << 20)) {
          if (auto written = hostprovider::WrittenPHPFPMEndpoint(provider.Name, *text)) ep = *written;
        }
      }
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

namespace {

// Refused before anything is written rather than at the test: the server's
// control program, then the question that names what this write removes
// (the files a replacement keeps until now, the aliases' own files).
Error confirmHostWrite(const hostprovider::Provider& provider, const hostprovider::WriteParams& params,
                       const HostFilesBefore& before) {
  if (auto err = provider.CheckControlProgram()) return err;
  std::vector<std::string> removes;
  for (const auto& kept : before.removed) removes.push_back(kept.path);
  for (const auto& alias : params.Aliases) {
    if (strfmt::EqualFold(alias, params.Host)) continue;
    for (const auto& path : provider.OwnHostFiles(alias, true, nullptr)) removes.push_back(path);
  }
  return provider.ConfirmWriteAndRemoval(params.SiteFile, removes);
}

// Once the host's own file serves it: the other files a replacement kept
// until now (enabled entries first), then the aliases' own generated
// files, or the server would take a name from whichever file it reads
// first. What goes is recorded in before, to be put back on failure.
Error removeFilesNowServed(HostModule& m, const hostprovider::Provider& provider,
                           const hostprovider::WriteParams& params, HostFilesBefore& before) {
  for (const auto& kept : before.removed) {
    if (auto err = osutil::RemoveFilePrivileged(kept.path)) return err;
  }
  for (const auto& alias : params.Aliases) {
    if (strfmt::EqualFold(alias, params.Host)) continue;
    std::vector<std::string> leftAlone;
    auto own = provider.OwnHostFiles(alias, true, &leftAlone);
    for (const auto& line : leftAlone) m.warn("%s", line);
    for (const auto& path : own) {
      before.removed.push_back(saveHostFile(path));
      if (auto err = osutil::RemoveFilePrivileged(path)) return err;
    }
  }
  return {};
}

}  // namespace

Error HostModule::applyHostParams(const hostprovider::Provider& provider, const hostprovider::WriteParams& params,
                                  HostFilesBefore* prior) {
  HostFilesBefore taken;
  HostFilesBefore& before = prior ? *prior : taken;
  if (!prior) {
    auto snapshot = provider.SnapshotHostConfig(params.Host);
    if (!snapshot) return snapshot.error();
    before.snapshots.push_back(std::move(*snapshot));
  }
  auto enabledFile = provider.SiteEnabledFile(params.Host);
  if (!enabledFile) return enabledFile.error();
  Error err = confirmHostWrite(provider, params, before);
  if (!err) err = provider.WriteConfig(params, params.SiteFile);
  if (err) {
    // The write replaces the file in one step or not at all; only files
    // changed before it (a replacement) need putting back.
    if (prior) restoreHostFiles(provider, before);
    return err;
  }
  writeCustomConfigScaffold(provider, params);
  if (auto err = provider.EnableHost(params.SiteFile, *enabledFile)) {
    restoreHostFiles(provider, before);
    return err;
  }
  if (auto err = removeFilesNowServed(*this, provider, params, before)) {
    restoreHostFiles(provider, before);
    return err;
  }
  if (auto err = provider.Test()) {
    restoreHostFiles(provider, before);
    return errf("%s rejected the configuration for %s, so it was not reloaded and the previous config was restored: %w",
                provider.Name, params.Host, err);
  }
  if (auto err = provider.Reload()) {
    return Error::Make(strfmt::Sprintf("%s reload failed: %s -- the configuration for %s is written and tested but "
                                       "not yet loaded; load it with `zun host reload` (which runs: %s)",
                                       provider.Name, err.Message(), params.Host, reloadCommandShown(provider)),
                       {ErrNotLoaded, err});
  }
  return {};
}

void HostModule::restoreHostFiles(const hostprovider::Provider& provider, const HostFilesBefore& before) {
  // Files before the links that point at them.
  for (size_t i = before.removed.size(); i-- > 0;) {
    if (auto err = restoreSavedFile(before.removed[i])) {
      warn("could not roll back the host config for %s: %s", before.removed[i].path, err);
    }
  }
  for (size_t i = before.snapshots.size(); i-- > 0;) rollbackHostConfig(provider, before.snapshots[i]);
}

std::string HostModule::hostSpelling(const hostprovider::Provider& provider, const std::string& host) {
  if (auto recorded = Store.HostSpelling(host); recorded && !recorded->empty()) return *recorded;
  if (std::string named = provider.HostSpelling(host); !named.empty()) return named;
  return host;
}

Result<std::vector<hostprovider::WriteParams>> HostModule::filesWithoutName(const hostprovider::Provider& provider,
                                                                            const std::string& name) {
  std::vector<hostprovider::WriteParams> out;
  for (const auto& file : provider.OtherFilesNaming(name)) {
    // Another workspace's file, or a hand-written one, is not rewritten.
    if (auto author = provider.HostFileAuthor(file.path); author.kind != hostprovider::Authorship::Mine) {
      warn("%s", hostprovider::Provider::LeftAlone(file.path, author));
      continue;
    }
    auto target = Store.ResolveHost(file.host);
    if (!target) return Fail(target.error());
    auto parsed = domainmodel::ParseTarget(*target);
    if (target->empty() || !parsed) {
      return Fail(errf("%s is also served by %s, whose host no service carries; remove that file first (zun clean "
                       "removes such files)",
                       name, file.path));
    }
    // The file keeps redirecting to its preferred name while it still
    // serves that name.
    auto kept = namesInHostFile(provider, file.path, file.host,
                                [&](const std::string& n) { return !strfmt::EqualFold(n, name); });
    std::string svcType = Store.GetServiceType(parsed->Domain, parsed->Service);
    auto params = buildWriteParams(provider, file.host, parsed->Domain, parsed->Service, svcType,
                                   proxiedPort(Store, parsed->Domain, parsed->Service, svcType), file.path,
                                   kept.aliases, kept.preferred);
    if (!params) return Fail(params.error());
    out.push_back(std::move(*params));
  }
  return out;
}

Error HostModule::writeFilesWithoutName(const hostprovider::Provider& provider,
                                        const std::vector<hostprovider::WriteParams>& rewrites,
                                        HostFilesBefore& before) {
  for (const auto& params : rewrites) {
    auto snapshot = provider.SnapshotHostConfig(params.Host);
    Error err = snapshot ? provider.WriteConfig(params, params.SiteFile) : snapshot.error();
    if (err) {
      // The file the write failed on is as it was (it is replaced whole or
      // not at all); what this change did before goes back.
      restoreHostFiles(provider, before);
      return err;
    }
    before.snapshots.push_back(std::move(*snapshot));
  }
  return {};
}

Error HostModule::keepHostFiles(const hostprovider::Provider& provider, const std::string& host,
                                HostFilesBefore& before) {
  auto snapshot = provider.SnapshotHostConfig(host);
  if (!snapshot) return snapshot.error();
  std::vector<std::string> leftAlone;
  for (const auto& path : provider.OwnHostFiles(host, false, &leftAlone)) {
    if (path != snapshot->availableFile && path != snapshot->enabledFile) before.removed.push_back(saveHostFile(path));
  }
  for (const auto& line : leftAlone) warn("%s", line);
  before.snapshots.push_back(std::move(*snapshot));
  return {};
}

Error HostModule::removeHostFilesKept(const hostprovider::Provider& provider, const std::string& host,
                                      HostFilesBefore& before) {
  if (auto err = keepHostFiles(provider, host, before)) return err;
  auto own = provider.OwnHostFiles(host, false, nullptr);
  if (auto err = provider.ConfirmRemoval(own)) return err;
  for (const auto& path : own) {
    if (auto err = osutil::RemoveFilePrivileged(path)) return err;
  }
  return {};
}

std::vector<std::string> HostModule::namesAlsoServed(const hostprovider::Provider& provider, const std::string& host) {
  auto own = provider.SiteAvailableFile(host);
  if (!own) return {};
  return namesInHostFile(provider, *own, host).aliases;
}

void HostModule::warnNamesLeftUnserved(const hostprovider::Provider& provider, const std::string& host,
                                       const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (auto served = provider.HostExists(name); !served || *served) continue;
    auto target = Store.ResolveHost(name);
    std::string where = target && !target->empty() ? " --target=" + *target : "";
    warn("%s was served by the host file of %s and is now served by none; publish it again with: zun host add %s%s",
         name, host, name, where);
  }
}

void HostModule::rollbackHostConfig(const hostprovider::Provider& provider, const hostprovider::HostConfigSnapshot& s) {
  Error err = provider.RestoreHostConfig(s);
  // An enabled link that a replacement removed is made again (the restore
  // keeps links, it does not recreate them).
  if (!err && s.separateEnabled && s.enabledFound && s.enabledIsLink && !osutil::Lstat(s.enabledFile)) {
    err = provider.EnableHost(s.availableFile, s.enabledFile);
  }
  if (err) {
    warn("could not roll back the host config for %s: %s", s.Host, err);
    // Only a host file that still holds the change that was not kept is
    // known to be what the server would refuse.
    if (hostprovider::HostFileAsBefore(s)) return;
    warn("the configuration on disk is invalid -- fix it before the next %s reload, or every site on this machine "
         "will stay down",
         provider.Name);
  }
}

}  // namespace zun::cliapp
