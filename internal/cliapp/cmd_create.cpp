// zun create [host]: one dialogue that asks every question first, checks
// that the names are free, and only after one confirmation drives the
// domain, service, host, alias and certificate operations in that order.
// A failing step ends the wizard; what earlier steps made stays.
#include "app.h"
#include "cliapp/create.h"
#include "cliapp/create_internal.h"
#include "cliapp/domain.h"
#include "cliapp/host_internal.h"
#include "cliapp/service_internal.h"
#include "cliapp/ssl_internal.h"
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

// What the wizard's questions settled, before anything is written.
struct CreatePlan {
  std::string host;
  std::string domain;
  std::string service;
  // The apex host's www name, offered as an alias; "" for other hosts.
  std::string alias;
  // A create of the target that did not finish is finished by this one.
  bool resuming = false;
  std::optional<domainmodel::Service> recorded;
  std::string type;
  std::string phpVersion;
  int port = 0;
  hostWizardResult dt;
  // Set once the alias is served: the name its redirects send to.
  bool aliasAdded = false;
  std::string preferred;

  std::string target() const { return domain + "/" + service; }
  std::string marker(const CreateModule& m) const { return m.unfinishedCreateMarker(domain, service); }
};

std::string CreateModule::unfinishedCreateMarker(const std::string& domain, const std::string& service) const {
  return pathutil::Join({Store.DomainDir(domain), ".zun-creating-" + service});
}

Result<std::string> CreateModule::unfinishedCreateHost(const std::string& host, const std::string& domain,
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

Error CreateModule::validateCreateTargetAvailable(const std::string& host, const std::string& domain,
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

Error CreateModule::validateHostAliasAvailable(const std::string& alias, const std::string& domain,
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

Result<std::string> CreateModule::promptCreateTemplate() {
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

std::string CreateModule::promptPHPVersion(const std::vector<phpfpm::Version>& versions) {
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

bool CreateModule::promptAddWebsiteAlias(const std::string& host, const std::string& alias) {
  Out->Write(strfmt::Sprintf("\nAdd website alias?\n\n%s\n  ->  %s\n", alias, host));
  return promptDefault("Choose alias option (1=Yes, 2=No)", "2") == "1";
}

std::string CreateModule::promptPreferredWebsiteAddress(const std::string& host, const std::string& alias) {
  Out->Write(strfmt::Sprintf("\nPreferred website address?\n1. %s (redirect %s -> %s)\n2. %s (redirect %s -> %s)\n"
                             "3. No redirect (both remain active)\n",
                             host, alias, host, alias, host, alias));
  std::string answer = promptDefault("Choose", "1");
  if (answer == "2") return alias;
  if (answer == "3") return "";
  return host;
}

std::string CreateModule::promptSSLProvider(const std::string& defaultProvider) {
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

Result<std::string> CreateModule::askCreateHost(const Words& words) {
  std::string host;
  for (const auto& w : words) {
    if (!w.empty() && w[0] != '-') {
      host = w;
      break;
    }
  }
  if (parseFlags(words).Any()) {
    return Fail(errf("zun create is interactive only and accepts no -- flags (only an optional host argument). "
                     "Use zun domain/service/host add for automation"));
  }
  if (host.empty()) host = prompt("Domain Name: ");
  if (host.empty()) return Fail(errf("host is required"));
  if (auto err = domainmodel::ValidateDomainName(host)) return Fail(err);
  return host;
}

Error CreateModule::resolveCreateTarget(CreatePlan& plan) {
  const std::string& host = plan.host;
  Out->Write(strfmt::Sprintf("\nZUN Create Wizard\n-----------------\nHost: %s\n", host));
  auto derived = domainmodel::HostToDomainService(host, "");
  if (!derived) return derived.error();
  plan.domain = derived->Domain;
  plan.service = derived->Service;
  std::string answer = promptDefault(
      strfmt::Sprintf("Domain id [%s] (Enter to accept, or type an override)", plan.domain), plan.domain);
  if (answer != plan.domain) {
    if (auto err = domainmodel::RequireSlug(answer)) return err;
    auto typed = domainmodel::HostToDomainService(host, answer);
    if (!typed) return typed.error();
    plan.domain = typed->Domain;
  }
  const std::string& domain = plan.domain;
  const std::string& service = plan.service;
  // Refused here, before the other questions: domain add and service add
  // would refuse them only after all of them.
  for (const std::string& name : {domain, service}) {
    if (auto err = domainmodel::RequireNewSlug(name)) return err;
  }
  plan.alias = domainmodel::IsApexDomain(host) ? "www." + host : "";

  Out->Write(strfmt::Sprintf("\nResolved Target\n---------------\nDomain  : %s\nService : %s\n", domain, service));
  // A create (or the add of its service) stopped midway is finished by
  // this one, as the add of a service finishes its own: a create of the
  // host it began with, for what is left is that host's.
  auto begun = unfinishedCreateHost(host, domain, service);
  if (!begun) return begun.error();
  plan.resuming = !begun->empty();
  if (auto err = validateCreateTargetAvailable(host, domain, service, plan.alias, plan.resuming)) return err;
  if (plan.resuming) {
    auto services = Store.LoadServices(domain);
    if (!services) return services.error();
    if (const auto* found = services->FindService(service)) plan.recorded = *found;
    info("%s/%s is left from a create that did not finish: this one finishes it", domain, service);
  }
  return {};
}

Error CreateModule::chooseCreateRuntime(CreatePlan& plan) {
  auto type = promptCreateTemplate();
  if (!type) return type.error();
  plan.type = *type;
  // What the unfinished one made stays what it is.
  if (plan.recorded && plan.recorded->Type != plan.type) {
    return errf("%s/%s was made as a %s service by the create that did not finish; choose %s, or remove it first: %s",
                plan.domain, plan.service, plan.recorded->Type, plan.recorded->Type,
                ServiceRuntimeModule(*this).clearServiceCommand(plan.domain, plan.service));
  }
  Out->Write("\nRuntime Preflight\n-----------------\n");
  if (auto err = ServiceRuntimeModule(*this).requireTemplateRuntime(plan.type)) return err;
  ok("Runtime ready for template: %s", plan.type);

  if (domainmodel::TemplateRequiresPHP(plan.type)) {
    auto versions = phpfpm::DetectVersions();
    if (versions.size() == 1) {
      plan.phpVersion = versions[0].Number;
      ok("Using PHP %s (only version detected)", plan.phpVersion);
    } else if (versions.size() > 1) {
      plan.phpVersion = promptPHPVersion(versions);
    }
  }
  return {};
}

Error CreateModule::chooseCreatePort(CreatePlan& plan) {
  if (!domainmodel::TemplateRequiresPort(plan.type)) return {};
  if (plan.recorded) {
    plan.port = domainmodel::ServicePort(*plan.recorded);
    ok("Using port %d (recorded for %s/%s)", plan.port, plan.domain, plan.service);
    return {};
  }
  auto next = ServiceRuntimeModule(*this).findNextPort(3000);
  if (!next) return next.error();
  if (confirmYesDefaultYes(strfmt::Sprintf("Use auto port %d?", *next))) {
    plan.port = *next;
    return {};
  }
  // Read as service add reads --port, range included.
  auto custom = parsePortFlag(prompt("Custom port: "));
  if (!custom) return custom.error();
  plan.port = *custom;
  return {};
}

void CreateModule::printCreateSummary(const CreatePlan& plan) {
  Out->Write(strfmt::Sprintf("\nCreate Summary\n--------------\nHost      : %s\nDomain    : %s\nService   : %s\n"
                             "Template  : %s\nProvider  : %s\nDomain Type: %s\n",
                             plan.host, plan.domain, plan.service, plan.type, Cfg.HostProviderName(),
                             plan.dt.DomainType));
  HostModule(*this).domainTypeSummaryNote(plan.dt, plan.host);
  Out->Write(strfmt::Sprintf("ZUN_HOME  : %s\nSource    : %s\n", Cfg.ZunHome,
                             Store.ServiceDir(plan.domain, plan.service)));
  if (plan.port != 0) Out->Write(strfmt::Sprintf("Port      : %d\n", plan.port));
  if (!plan.phpVersion.empty()) Out->Write(strfmt::Sprintf("PHP       : %s (dedicated pool)\n", plan.phpVersion));
  Out->Write("\n");
}

Error CreateModule::createDomainAndService(const CreatePlan& plan) {
  const std::string& domain = plan.domain;
  const std::string& service = plan.service;
  if (auto err = domaincmd::Run(*this, {"add", domain}, false).err) return err;
  // Names the host whose create this is, also in place of a mark that
  // named none (not a file zun writes) or one whose create never reached
  // its service.
  const std::string marker = plan.marker(*this);
  if (auto err = osutil::Remove(marker); err && !errors::IsNotExist(err)) return err;
  if (auto err = osutil::WriteFileAtomic(marker, plan.host + "\n", 0644)) return err;

  // A service the unfinished create added whole is kept as it is.
  if (!plan.recorded || ServiceRuntimeModule(*this).findUnfinishedAdd(domain, service)) {
    Words serviceWords = {"add", plan.target(), "--host=" + plan.host, "--service-type=" + plan.type};
    if (plan.port != 0) serviceWords.push_back(strfmt::Sprintf("--port=%d", plan.port));
    if (!plan.phpVersion.empty()) serviceWords.push_back("--php-version=" + plan.phpVersion);
    return ServiceModule(*this).cmdService(serviceWords);
  }
  return Store.AddHostToService(domain, service, plan.host);
}

Error CreateModule::addCreateAlias(CreatePlan& plan) {
  const std::string& host = plan.host;
  const std::string& alias = plan.alias;
  const std::string& domain = plan.domain;
  const std::string& service = plan.service;
  const std::string target = plan.target();
  const hostWizardResult& dt = plan.dt;
  if (auto err = validateHostAliasAvailable(alias, domain, service)) return err;
  plan.preferred = promptPreferredWebsiteAddress(host, alias);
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
  if (auto err = HostModule(*this).writeHostConfig(*provider, host, domain, service,
                                                 Store.GetServiceType(domain, service), plan.port, *siteFile,
                                                 {alias}, plan.preferred)) {
    return err;
  }
  ok("Host alias ready: %s -> %s", alias, target);
  plan.aliasAdded = true;
  return {};
}

Error CreateModule::offerCreateSSL(const CreatePlan& plan) {
  if (!confirmYesDefaultNo("Configure SSL?")) return {};
  std::string def = Cfg.SSLProviderName();
  // A certificate authority cannot reach a local name.
  if (plan.dt.DomainType == "local" && def == "letsencrypt") def = "self-signed";
  std::string provider = promptSSLProvider(def);
  if (provider == "none") return {};
  return SSLModule(*this).cmdSSL(sslIssueWords(plan.host, provider, plan.aliasAdded ? plan.preferred : ""), false);
}

void CreateModule::printCreateReady(const CreatePlan& plan) {
  const std::string& domain = plan.domain;
  const std::string& service = plan.service;
  std::string block = strfmt::Sprintf("\nZUN Service Ready\n\nHost    : %s\n", plan.host);
  if (plan.aliasAdded) block += strfmt::Sprintf("Alias   : %s\n", plan.alias);
  block += strfmt::Sprintf("Domain  : %s\nService : %s\nDomain Type: %s\n", domain, service, plan.dt.DomainType);
  Out->Write(block);
  HostModule(*this).domainTypeSummaryNote(plan.dt, plan.host);
  block = strfmt::Sprintf("Source  : %s\n", Store.ServiceDir(domain, service));
  if (domainmodel::TemplateRequiresPort(plan.type)) {
    block += strfmt::Sprintf("Process : pm2 %s\n", pm2::Name(domain, service));
  } else {
    block += "Process : none\n";
  }
  if (!plan.phpVersion.empty()) {
    block += strfmt::Sprintf("PHP Pool: %s (PHP %s)\n", phpfpm::PoolName(domain, service), plan.phpVersion);
  }
  block += strfmt::Sprintf("\nNext:\n  zun source clone %s <git-url>\n  zun deploy %s\n", plan.target(), plan.host);
  Out->Write(block);
}

Error CreateModule::cmdCreate(const Words& words) {
  // ---- questions and checks: nothing is written before the confirmation ----
  CreatePlan plan;
  auto host = askCreateHost(words);
  if (!host) return host.error();
  plan.host = *host;
  if (auto err = resolveCreateTarget(plan)) return err;
  if (auto err = chooseCreateRuntime(plan)) return err;
  if (auto err = chooseCreatePort(plan)) return err;
  auto domainType = HostModule(*this).runHostDomainWizard(plan.host, "", "", "", "summary");
  if (!domainType) return domainType.error();
  plan.dt = *domainType;
  printCreateSummary(plan);

  // ---- creation: each step's error ends the wizard, nothing is undone ----
  if (!confirmYesDefaultNo("Create this service?")) return errf("cancelled");
  // The steps' own ready lines come before the wizard's end, which names
  // a document root out of the workers' reach and its fix.
  struct DeferredReach {
    bool& flag;
    ~DeferredReach() { flag = false; }
  } deferred{deferReachCheck};
  deferReachCheck = true;
  if (auto err = createDomainAndService(plan)) return err;

  Words hostWords = {"--target=" + plan.target(), "--domain-type=" + plan.dt.DomainType};
  if (plan.resuming) hostWords.push_back("--replace");
  auto added = HostModule(*this).hostAdd(plan.host, parseFlags(hostWords));
  if (!added) return added.error();
  plan.dt = *added;

  if (!plan.alias.empty() && promptAddWebsiteAlias(plan.host, plan.alias)) {
    if (auto err = addCreateAlias(plan)) return err;
  }
  if (auto err = offerCreateSSL(plan)) return err;

  // Every step is done: what is left to say needs no second create.
  if (auto err = osutil::Remove(plan.marker(*this)); err && !errors::IsNotExist(err)) warn("%s", err);
  if (auto provider = Provider()) {
    if (auto err = HostModule(*this).documentRootOutOfReach(
            *provider, plan.domain, plan.service,
            strfmt::Sprintf("%s is created with its host %s", plan.target(), plan.host))) {
      return err;
    }
  }
  printCreateReady(plan);
  return {};
}


}  // namespace zun::cliapp

namespace zun::cliapp::createcmd {
Verdict Run(Context& ctx, const Words& words, bool) { return {false, CreateModule(ctx).cmdCreate(words)}; }
}  // namespace zun::cliapp::createcmd
