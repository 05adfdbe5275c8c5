// zun create [host]: one dialogue that asks every question first, checks
// that the names are free, and only after one confirmation drives the
// domain, service, host, alias and certificate operations in that order.
// A failing step ends the wizard; what earlier steps made stays.
#include "app.h"
#include "cliapp/domain.h"
#include "cliapp/service_internal.h"
#include "domainmodel/names.h"
#include "hostsfile/hostsfile.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm/phpfpm.h"
#include "pm2/pm2.h"

namespace zun::cliapp {

// The build's own sentence: sudo on unix, an Administrator terminal on
// Windows.
std::string aliasHostsEntryHint() { return std::string(osutil::kElevationHint); }

namespace {

// The words of `ssl issue` after the wizard's answers.
Words sslIssueWords(const std::string& host, const std::string& provider, const std::string& preferred) {
  Words words = {"issue", host, "--provider=" + provider};
  if (!preferred.empty()) words.push_back("--preferred=" + preferred);
  return words;
}

}  // namespace

std::string App::unfinishedCreateMarker(const std::string& domain, const std::string& service) const {
  return pathutil::Join({Store.DomainDir(domain), ".zun-creating-" + service});
}

Result<std::string> App::unfinishedCreateHost(const std::string& host, const std::string& domain,
                                              const std::string& service) {
  const std::string target = domain + "/" + service;
  const std::string marker = unfinishedCreateMarker(domain, service);
  const bool markedCreate = osutil::Lstat(marker).has_value();
  std::string marked;
  if (markedCreate) {
    if (auto text = osutil::ReadRegularFile(marker, 4096)) marked = std::string(strfmt::TrimSpace(*text));
    // What no create writes names no host.
    if (domainmodel::ValidateDomainName(marked)) marked.clear();
  }
  const bool addPending = ServiceRuntimeModule(*this).findUnfinishedAdd(domain, service).has_value();
  // A mark left before the service was added holds nothing of its host's.
  if (!marked.empty() && !strfmt::EqualFold(marked, host) && !addPending && !Store.ServiceExists(domain, service)) {
    return std::string();
  }
  if (!marked.empty()) {
    if (strfmt::EqualFold(marked, host)) return host;
    return Fail(errf("%s is left from a create of %s that did not finish: finish it with `zun create %s`, or remove "
                     "it first: %s",
                     target, marked, marked, ServiceRuntimeModule(*this).clearServiceCommand(domain, service)));
  }
  // Which host it began with is not known: the record tells, when it holds
  // this one or none yet.
  if (!markedCreate && !addPending) return std::string();
  auto hosts = Store.ListHostsForService(domain, service);
  if (hosts && hosts->empty()) return host;
  auto owner = Store.ResolveHost(host);
  return owner && *owner == target ? host : std::string();
}

Error App::validateCreateTargetAvailable(const std::string& host, const std::string& domain,
                                         const std::string& service, const std::string& alias, bool resuming) {
  if (!resuming && Store.ServiceExists(domain, service)) {
    return errf("service already exists: %s/%s", domain, service);
  }
  auto owner = Store.ResolveHost(host);
  if (!owner) return owner.error();
  if (!owner->empty() && (!resuming || *owner != domain + "/" + service)) {
    return errf("host is already registered: %s -> %s", host, *owner);
  }
  // Without a web server there are no host files to collide with; one the
  // unfinished create wrote is written again.
  if (auto provider = Provider(); provider && !resuming) {
    auto exists = provider->HostExists(host);
    if (!exists) return exists.error();
    if (*exists) return errf("host config already exists: %s", host);
  }
  if (!alias.empty() && alias != host) return validateHostAliasAvailable(alias, domain, service);
  return {};
}

Error App::validateHostAliasAvailable(const std::string& alias, const std::string& domain,
                                      const std::string& service) {
  if (auto err = domainmodel::ValidateDomainName(alias)) return err;
  auto owner = Store.ResolveHost(alias);
  if (!owner) return owner.error();
  bool ours = *owner == domain + "/" + service;
  if (!owner->empty() && !ours) return errf("host alias is already registered: %s -> %s", alias, *owner);
  if (auto provider = Provider(); provider && !ours) {
    auto exists = provider->HostExists(alias);
    if (!exists) return exists.error();
    if (*exists) return errf("host alias config already exists: %s", alias);
  }
  return {};
}

Result<std::string> App::promptCreateTemplate() {
  Err->Write(strfmt::Sprintf("\nSelect Service Type\n1. static (recommended)\n2. node %s\n3. go %s\n4. python %s\n"
                             "5. php %s\n",
                             runtimeVersionLabel("node"), runtimeVersionLabel("go"), runtimeVersionLabel("python"),
                             runtimeVersionLabel("php")));
  std::string answer = promptDefault("Choose", "1");
  static const std::pair<const char*, const char*> choices[] = {
      {"1", "static"}, {"2", "node"}, {"3", "go"}, {"4", "python"}, {"5", "php"}};
  for (const auto& [number, type] : choices) {
    if (answer == number || answer == type) return std::string(type);
  }
  return Fail(errf("invalid service type choice: %s", answer));
}

std::string App::promptPHPVersion(const std::vector<phpfpm::Version>& versions) {
  std::string menu = "\nSelect PHP Version\n";
  for (size_t i = 0; i < versions.size(); ++i) menu += strfmt::Sprintf("%d. %s\n", i + 1, versions[i].Number);
  Err->Write(menu);
  std::string answer = promptDefault("Choose", "1");
  // Read like the custom port: the number at the start of the answer.
  int n = domainmodel::portFromEnv(answer);
  if (n >= 1 && static_cast<size_t>(n) <= versions.size()) return versions[static_cast<size_t>(n - 1)].Number;
  for (const auto& v : versions) {
    if (v.Number == answer) return v.Number;
  }
  return versions.front().Number;
}

bool App::promptAddWebsiteAlias(const std::string& host, const std::string& alias) {
  Out->Write(strfmt::Sprintf("\nAdd website alias?\n\n%s\n  ->  %s\n", alias, host));
  return promptDefault("Choose alias option (1=Yes, 2=No)", "2") == "1";
}

std::string App::promptPreferredWebsiteAddress(const std::string& host, const std::string& alias) {
  Out->Write(strfmt::Sprintf("\nPreferred website address?\n1. %s (redirect %s -> %s)\n2. %s (redirect %s -> %s)\n"
                             "3. No redirect (both remain active)\n",
                             host, alias, host, alias, host, alias));
  std::string answer = promptDefault("Choose", "1");
  if (answer == "2") return alias;
  if (answer == "3") return "";
  return host;
}

std::string App::promptSSLProvider(const std::string& defaultProvider) {
  std::string certbot = osutil::Which("certbot");
  std::string openssl = osutil::Which("openssl");
  bool usable = letsEncryptUsable(!certbot.empty(), Cfg.HostProviderName());
  std::string certbotVersion = certbot.empty() ? "not installed" : osutil::RunVersion(certbot, {"--version"});
  std::string opensslVersion = openssl.empty() ? "not installed" : osutil::RunVersion(openssl, {"version"});

  struct Row {
    const char* number;
    const char* value;
    std::string label;
  };
  const Row rows[] = {
      {"1", "letsencrypt",
       strfmt::Sprintf(usable ? "%s : %s" : "%s : %s (not available)", "Let's Encrypt", certbotVersion)},
      {"2", "self-signed", strfmt::Sprintf("%s : %s", "Self-signed", opensslVersion)},
      {"3", "custom", "Custom"},
      {"4", "none", "None"},
  };
  std::string def = "1";
  std::string menu = "\nSSL Provider\n";
  for (const auto& r : rows) {
    if (defaultProvider == r.value) def = r.number;
    menu += strfmt::Sprintf("%s. %s\n", r.number, r.label);
  }
  Out->Write(menu);
  std::string answer = promptDefault("Choose", def);
  if (answer == "1" || answer == "letsencrypt" || answer == "lets-encrypt") {
    if (usable) return "letsencrypt";
    warn("letsencrypt is not available here (needs certbot, a non-Windows OS, and host_provider=nginx or apache). "
         "Falling back to self-signed.");
    return "self-signed";
  }
  if (answer == "2" || answer == "self-signed" || answer == "selfsigned") return "self-signed";
  if (answer == "3" || answer == "custom") return "custom";
  if (answer == "4" || answer == "none") return "none";
  // Passed on for the certificate command to accept or refuse.
  return answer;
}

Error App::cmdCreate(const Words& words) {
  // ---- questions and checks: nothing is written before the confirmation ----
  std::string host;
  for (const auto& w : words) {
    if (!w.empty() && w[0] != '-') {
      host = w;
      break;
    }
  }
  if (parseFlags(words).Any()) {
    return errf("zun create is interactive only and accepts no -- flags (only an optional host argument). "
                "Use zun domain/service/host add for automation");
  }
  if (host.empty()) host = prompt("Domain Name: ");
  if (host.empty()) return errf("host is required");
  if (auto err = domainmodel::ValidateDomainName(host)) return err;

  Out->Write(strfmt::Sprintf("\nZUN Create Wizard\n-----------------\nHost: %s\n", host));
  auto derived = domainmodel::HostToDomainService(host, "");
  if (!derived) return derived.error();
  std::string domain = derived->Domain;
  const std::string service = derived->Service;
  std::string answer = promptDefault(
      strfmt::Sprintf("Domain id [%s] (Enter to accept, or type an override)", domain), domain);
  if (answer != domain) {
    if (auto err = domainmodel::RequireSlug(answer)) return err;
    auto typed = domainmodel::HostToDomainService(host, answer);
    if (!typed) return typed.error();
    domain = typed->Domain;
  }
  // Refused here, before the other questions: domain add and service add
  // would refuse them only after all of them.
  for (const std::string& name : {domain, service}) {
    if (auto err = domainmodel::RequireNewSlug(name)) return err;
  }
  const std::string alias = domainmodel::IsApexDomain(host) ? "www." + host : "";

  Out->Write(strfmt::Sprintf("\nResolved Target\n---------------\nDomain  : %s\nService : %s\n", domain, service));
  // A create (or the add of its service) stopped midway is finished by
  // this one, as the add of a service finishes its own: a create of the
  // host it began with, for what is left is that host's.
  auto begun = unfinishedCreateHost(host, domain, service);
  if (!begun) return begun.error();
  const bool resuming = !begun->empty();
  if (auto err = validateCreateTargetAvailable(host, domain, service, alias, resuming)) return err;
  std::optional<domainmodel::Service> recorded;
  if (resuming) {
    auto services = Store.LoadServices(domain);
    if (!services) return services.error();
    if (const auto* found = services->FindService(service)) recorded = *found;
    info("%s/%s is left from a create that did not finish: this one finishes it", domain, service);
  }

  auto type = promptCreateTemplate();
  if (!type) return type.error();
  // What the unfinished one made stays what it is.
  if (recorded && recorded->Type != *type) {
    return errf("%s/%s was made as a %s service by the create that did not finish; choose %s, or remove it first: %s",
                domain, service, recorded->Type, recorded->Type, ServiceRuntimeModule(*this).clearServiceCommand(domain, service));
  }
  Out->Write("\nRuntime Preflight\n-----------------\n");
  if (auto err = ServiceRuntimeModule(*this).requireTemplateRuntime(*type)) return err;
  ok("Runtime ready for template: %s", *type);

  std::string phpVersion;
  if (domainmodel::TemplateRequiresPHP(*type)) {
    auto versions = phpfpm::DetectVersions();
    if (versions.size() == 1) {
      phpVersion = versions[0].Number;
      ok("Using PHP %s (only version detected)", phpVersion);
    } else if (versions.size() > 1) {
      phpVersion = promptPHPVersion(versions);
    }
  }

  int port = 0;
  if (recorded && domainmodel::TemplateRequiresPort(*type)) {
    port = domainmodel::ServicePort(*recorded);
    ok("Using port %d (recorded for %s/%s)", port, domain, service);
  } else if (domainmodel::TemplateRequiresPort(*type)) {
    auto next = ServiceRuntimeModule(*this).findNextPort(3000);
    if (!next) return next.error();
    if (confirmYesDefaultYes(strfmt::Sprintf("Use auto port %d?", *next))) {
      port = *next;
    } else {
      // Read as service add reads --port, range included.
      auto custom = parsePortFlag(prompt("Custom port: "));
      if (!custom) return custom.error();
      port = *custom;
    }
  }

  auto domainType = runHostDomainWizard(host, "", "", "", "summary");
  if (!domainType) return domainType.error();
  hostWizardResult dt = *domainType;

  const std::string source = Store.ServiceDir(domain, service);
  Out->Write(strfmt::Sprintf("\nCreate Summary\n--------------\nHost      : %s\nDomain    : %s\nService   : %s\n"
                             "Template  : %s\nProvider  : %s\nDomain Type: %s\n",
                             host, domain, service, *type, Cfg.HostProviderName(), dt.DomainType));
  domainTypeSummaryNote(dt, host);
  Out->Write(strfmt::Sprintf("ZUN_HOME  : %s\nSource    : %s\n", Cfg.ZunHome, source));
  if (port != 0) Out->Write(strfmt::Sprintf("Port      : %d\n", port));
  if (!phpVersion.empty()) Out->Write(strfmt::Sprintf("PHP       : %s (dedicated pool)\n", phpVersion));
  Out->Write("\n");

  // ---- creation: each step's error ends the wizard, nothing is undone ----
  if (!confirmYesDefaultNo("Create this service?")) return errf("cancelled");
  // The steps' own ready lines come before the wizard's end, which names
  // a document root out of the workers' reach and its fix.
  struct DeferredReach {
    bool& flag;
    ~DeferredReach() { flag = false; }
  } deferred{deferReachCheck};
  deferReachCheck = true;
  if (auto err = domaincmd::Run(*this, {"add", domain}, false).err) return err;
  // Names the host whose create this is, also in place of a mark that
  // named none (not a file zun writes) or one whose create never reached
  // its service.
  const std::string marker = unfinishedCreateMarker(domain, service);
  if (auto err = osutil::Remove(marker); err && !errors::IsNotExist(err)) return err;
  if (auto err = osutil::WriteFileAtomic(marker, host + "\n", 0644)) return err;

  const std::string target = domain + "/" + service;
  // A service the unfinished create added whole is kept as it is.
  if (!recorded || ServiceRuntimeModule(*this).findUnfinishedAdd(domain, service)) {
    Words serviceWords = {"add", target, "--host=" + host, "--service-type=" + *type};
    if (port != 0) serviceWords.push_back(strfmt::Sprintf("--port=%d", port));
    if (!phpVersion.empty()) serviceWords.push_back("--php-version=" + phpVersion);
    if (auto err = ServiceModule(*this).cmdService(serviceWords)) return err;
  } else if (auto err = Store.AddHostToService(domain, service, host)) {
    return err;
  }

  Words hostWords = {"--target=" + target, "--domain-type=" + dt.DomainType};
  if (resuming) hostWords.push_back("--replace");
  auto added = hostAdd(host, parseFlags(hostWords));
  if (!added) return added.error();
  dt = *added;

  bool aliasAdded = false;
  std::string preferred;
  if (!alias.empty() && promptAddWebsiteAlias(host, alias)) {
    if (auto err = validateHostAliasAvailable(alias, domain, service)) return err;
    preferred = promptPreferredWebsiteAddress(host, alias);
    // The host file will serve the alias either way; a record that misses
    // it must at least be reported, or host remove and later rewrites
    // would silently forget the name.
    if (auto err = Store.AddHostToService(domain, service, alias)) {
      warn("could not register alias %s on %s: %s", alias, target, err);
    }
    if (dt.DomainType == "local") {
      if (dt.AutoConfigured) {
        if (auto err = hostsfile::Add(alias)) {
          warn("could not add hosts entry for alias %s (%s): %s", alias, aliasHostsEntryHint(), err);
        } else {
          ok("hosts entry added for alias: %s", alias);
          if (auto e = Store.SetServiceDomainMetadata(domain, service, dt.DomainType, "127.0.0.1 " + alias)) {
            warn("could not record the hosts entry of alias %s on %s: %s", alias, target, e);
          }
        }
      } else {
        warn("Add this manually:");
        Out->Write(strfmt::Sprintf("  127.0.0.1 %s\n", alias));
      }
    }
    auto provider = Provider();
    if (!provider) return provider.error();
    auto siteFile = provider->SiteAvailableFile(host);
    if (!siteFile) return siteFile.error();
    if (auto err = writeHostConfig(*provider, host, domain, service, Store.GetServiceType(domain, service), port,
                                   *siteFile, {alias}, preferred)) {
      return err;
    }
    ok("Host alias ready: %s -> %s", alias, target);
    aliasAdded = true;
  }

  if (confirmYesDefaultNo("Configure SSL?")) {
    std::string def = Cfg.SSLProviderName();
    // A certificate authority cannot reach a local name.
    if (dt.DomainType == "local" && def == "letsencrypt") def = "self-signed";
    std::string provider = promptSSLProvider(def);
    if (provider != "none") {
      if (auto err = cmdSSL(sslIssueWords(host, provider, aliasAdded ? preferred : ""), false)) return err;
    }
  }

  // Every step is done: what is left to say needs no second create.
  if (auto err = osutil::Remove(marker); err && !errors::IsNotExist(err)) warn("%s", err);
  if (auto provider = Provider()) {
    if (auto err = documentRootOutOfReach(*provider, domain, service,
                                          strfmt::Sprintf("%s is created with its host %s", target, host))) {
      return err;
    }
  }

  std::string block = strfmt::Sprintf("\nZUN Service Ready\n\nHost    : %s\n", host);
  if (aliasAdded) block += strfmt::Sprintf("Alias   : %s\n", alias);
  block += strfmt::Sprintf("Domain  : %s\nService : %s\nDomain Type: %s\n", domain, service, dt.DomainType);
  Out->Write(block);
  domainTypeSummaryNote(dt, host);
  block = strfmt::Sprintf("Source  : %s\n", source);
  if (domainmodel::TemplateRequiresPort(*type)) {
    block += strfmt::Sprintf("Process : pm2 %s\n", pm2::Name(domain, service));
  } else {
    block += "Process : none\n";
  }
  if (!phpVersion.empty()) {
    block += strfmt::Sprintf("PHP Pool: %s (PHP %s)\n", phpfpm::PoolName(domain, service), phpVersion);
  }
  block += strfmt::Sprintf("\nNext:\n  zun source clone %s <git-url>\n  zun deploy %s\n", target, host);
  Out->Write(block);
  return {};
}

}  // namespace zun::cliapp
