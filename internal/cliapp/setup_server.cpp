// setup's web-server steps once the configuration is saved: the workers'
// way to the workspace, the enabled sites that take the names no site
// serves, the default host (said to be configured only once a client gets
// its page), and a change of web server, which moves every host file zun
// publishes and leaves nothing of zun's enabled on the old server.
#include <algorithm>
#include <chrono>
#include <thread>

#include "app.h"
#include "cliapp/clean_internal.h"
#include "cliapp/host_internal.h"
#include "cliapp/setup_internal.h"
#include "cliapp/ssl_internal.h"
#include "domainmodel/names.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"

namespace zun::cliapp {

namespace {

constexpr auto kServedWait = std::chrono::seconds(5);
constexpr auto kServedPoll = std::chrono::milliseconds(50);

// The host as a client meets it on this machine (the server runs): no
// answer, the default host's page and another site's 421 are not its
// site. An answer that is not yet the site's is asked again for a moment
// (a reload applies asynchronously).
std::string hostNotServed(const std::string& host, bool tls) {
  auto deadline = std::chrono::steady_clock::now() + kServedWait;
  while (true) {
    auto answer = httpProbe(tls ? "127.0.0.1:443" : "127.0.0.1:80", host, tls);
    if (answer && !answer->defaultPage && answer->status != 421) return "";
    if (std::chrono::steady_clock::now() >= deadline) {
      return strfmt::Sprintf("%s://%s gets %s", tls ? "https" : "http", host, describeAnswer(answer));
    }
    std::this_thread::sleep_for(kServedPoll);
  }
}

// The site file an enabled entry stands for: its link's target, else the
// entry itself.
std::string siteOf(const std::string& entry) {
  auto target = osutil::Readlink(entry);
  if (!target) return entry;
  if (pathutil::IsAbs(*target)) return *target;
  return pathutil::Clean(pathutil::Join({pathutil::Dir(entry), *target}));
}

}  // namespace

void SetupModule::setupServerSteps(const hostprovider::Provider& provider) {
  setupWorkersReach(provider);
  bool disabled = false;
  if (setupDefaultHostRivals(provider, &disabled)) {
    setupDefaultHost(provider, disabled);
  } else if (disabled) {
    reloadAfterDisabling(provider);
  }
}

bool SetupModule::reloadAfterDisabling(const hostprovider::Provider& provider) {
  Error err = provider.Test();
  if (!err) err = provider.Reload();
  if (!err) return true;
  warn("%s reload failed: %s -- the sites disabled answer until it loads its configuration again (%s)", provider.Name,
       err.Message(), reloadCommandShown(provider));
  return false;
}

void SetupModule::setupWorkersReach(const hostprovider::Provider& provider) {
  std::string previous;
  // Each grant lets the walk one folder further down; a folder the grant
  // did not open ends the offers.
  while (auto refusal = workersCannotReach(provider, Cfg.ZunHome)) {
    info("%s's workers (%s) may not enter %s, on the way to ZUN_HOME (%s): no site there could answer",
         provider.Name, refusal->account, refusal->folder, Cfg.ZunHome);
    if (refusal->folder == previous ||
        !confirmYesDefaultYes(strfmt::Sprintf("Let %s search %s (%s)?", refusal->account, refusal->folder,
                                              refusal->fix))) {
      warn("until they may, every site under ZUN_HOME answers with an error; let them with: %s",
           refusal->fixLine());
      return;
    }
    if (auto err = HostModule(*this).grantSearch(*refusal)) {
      warn("could not let %s search %s: %s; let them with: %s", refusal->account, refusal->folder, err,
           refusal->fixLine());
      return;
    }
    previous = refusal->folder;
  }
  if (!previous.empty()) ok("%s's workers can reach ZUN_HOME: %s", provider.Name, Cfg.ZunHome);
}

bool SetupModule::setupDefaultHostRivals(const hostprovider::Provider& provider, bool* disabled) {
  bool kept = false;
  for (const auto& entry : provider.DefaultHostRivals()) {
    if (provider.Name == "nginx") {
      info("%s also claims default_server on port 80, so nginx refuses zun's default host beside it", entry);
    } else {
      info("%s is read before zun's default host, so apache answers the names no site serves with it", entry);
    }
    auto info = osutil::Lstat(entry);
    if (!info || !info->isSymlink) {
      // Removing a file that is no link would lose the site.
      warn("%s is no link to a site: move it out of %s to disable it", entry, pathutil::Dir(entry));
      kept = true;
      continue;
    }
    if (!confirmYesDefaultYes(
            strfmt::Sprintf("Disable it? (only this link goes; %s stays, to be enabled again)", siteOf(entry)))) {
      warn("%s stays enabled", entry);
      kept = true;
      continue;
    }
    if (auto err = provider.DisableSite(entry)) {
      warn("could not disable %s: %s", entry, err);
      kept = true;
      continue;
    }
    ok("Disabled %s", entry);
    *disabled = true;
  }
  if (kept && provider.Name == "nginx") {
    warn("zun's default host is not configured while another site claims default_server; run zun setup again to "
         "disable it");
    return false;
  }
  return true;
}

void SetupModule::setupDefaultHost(const hostprovider::Provider& provider, bool disabled) {
  auto outcome = provider.EnsureDefaultHost(Store, Cfg.Backups, Cfg.Logs);
  if (outcome.err) {
    warn("could not ensure default host config: %s", outcome.err);
    if (disabled) reloadAfterDisabling(provider);
    return;
  }
  if (outcome.regenerated) {
    warn("default host config pointed at a stale path (previous ZUN_HOME?) -- regenerated for %s", Cfg.ZunHome);
  }
  // The default host's step reloads when it writes; a site disabled before
  // an unchanged default host is gone once the server reloads.
  if (outcome.skipped && disabled && !reloadAfterDisabling(provider)) return;
  auto answer = HostModule(*this).askDefaultHost(provider);
  if (answer && answer->defaultPage) {
    if ((!outcome.skipped || disabled) && !outcome.regenerated) ok("Default host configured");
    return;
  }
  std::string why = !answer ? strfmt::Sprintf("; is %s running? (zun run starts it)", provider.Name)
                  : provider.DefaultHostRivals().empty() ? ""
                                                         : "; a site zun did not write takes those names first";
  warn("the default host is configured, but http://%s (a name no site serves) gets %s on port 80%s", kUnservedName,
       describeAnswer(answer), why);
}

Error SetupModule::checkServerSwitch(const std::string& from, const std::string& to) {
  auto old = ProviderNamed(from);
  if (!old) return {};
  auto files = old->FindZunHostConfigs(old->SitesAvailable());
  size_t hosts = files ? files->size() : 0;
  if (hosts == 0) return {};
  if (to == "skip") {
    return errf("%d host(s) are published on %s, which zun would no longer manage without a web server: keep %s, or "
                "remove them first (zun host remove <host>)",
                hosts, from, from);
  }
  auto next = ProviderNamed(to);
  if (!next) return next.error();
  if (next->IsRunning()) return {};
  std::string stop = old->ServiceCommand("stop"), start = next->ServiceCommand("start");
  std::string how = stop.empty() || start.empty() ? "" : " (" + stop + " && " + start + ")";
  return errf("%s is not running, so the %d host(s) published on %s cannot move to it: stop %s and start %s%s, then "
              "run zun setup again",
              to, hosts, from, from, to, how);
}

Error SetupModule::moveHosts(const hostprovider::Provider& from, const hostprovider::Provider& to,
                             std::vector<std::string>* unserved) {
  auto files = from.FindZunHostConfigs(from.SitesAvailable());
  if (!files) return errf("cannot read %s's host files: %w", from.Name, files.error());
  if (files->empty()) return {};
  // The new server's files and the move go together: a run stopped from
  // the terminal or by the system finishes or undoes them first.
  proc::HoldTermination hold;
  HostFilesBefore before;
  std::vector<hostprovider::WriteParams> moved;
  auto refuse = [&](const Error& err) {
    HostModule(*this).restoreHostFiles(to, before);
    return errf("the hosts on %s could not move to %s, so the web server stays %s: %w", from.Name, to.Name,
                from.Name, err);
  };
  for (const auto& path : *files) {
    std::string name = pathutil::Base(path);
    std::string host = name.substr(5, name.size() - 10);
    auto target = Store.ResolveHost(host);
    if (!target) return refuse(target.error());
    // A file no service carries is an orphan (zun clean's): it is not
    // published again, and goes with the old server's files.
    auto parsed = domainmodel::ParseTarget(*target);
    if (target->empty() || !parsed) continue;
    auto names = namesInHostFile(from, path, host);
    std::string svcType = Store.GetServiceType(parsed->Domain, parsed->Service);
    auto siteFile = to.SiteAvailableFile(host);
    if (!siteFile) return refuse(siteFile.error());
    auto params = HostModule(*this).buildWriteParams(to, host, parsed->Domain, parsed->Service, svcType,
                                                     proxiedPort(Store, parsed->Domain, parsed->Service, svcType),
                                                     *siteFile, names.aliases, names.preferred);
    if (!params) return refuse(params.error());
    auto snapshot = to.SnapshotHostConfig(host);
    if (!snapshot) return refuse(snapshot.error());
    before.snapshots.push_back(std::move(*snapshot));
    auto enabled = to.SiteEnabledFile(host);
    if (!enabled) return refuse(enabled.error());
    if (auto err = to.WriteConfig(*params, *siteFile)) return refuse(err);
    HostModule(*this).writeCustomConfigScaffold(to, *params);
    if (auto err = to.EnableHost(*siteFile, *enabled)) return refuse(err);
    moved.push_back(std::move(*params));
  }
  if (auto err = to.Test()) return refuse(errf("%s rejected them: %w", to.Name, err));
  if (auto err = to.Reload()) {
    Error refused = refuse(err);
    to.Reload();
    return refused;
  }
  // Served means what a client meets: each host (and its HTTPS) answered
  // by its own site on this machine.
  for (const auto& p : moved) {
    for (bool tls : {false, true}) {
      if (tls && !p.SSLEnabled) continue;
      if (std::string why = hostNotServed(p.Host, tls); !why.empty()) unserved->push_back(why);
    }
  }
  if (unserved->empty()) ok("%d host(s) moved from %s to %s", static_cast<int64_t>(moved.size()), from.Name, to.Name);
  return {};
}

Error SetupModule::retireServer(const hostprovider::Provider& from, const hostprovider::Provider* next) {
  // Folders the new server shares hold its files now.
  if (next && (next->SitesAvailable() == from.SitesAvailable() || next->SitesEnabled() == from.SitesEnabled())) {
    return {};
  }
  if (CleanModule(*this).leftoverHostFiles(from).empty()) return {};
  // Another workspace's files and hand-written ones stay, named.
  std::vector<std::string> leftAlone;
  if (auto err = from.RemoveAllZunFiles(&leftAlone)) warn("could not remove zun's host files from %s: %s", from.Name, err);
  for (const auto& line : leftAlone) info("%s", line);
  auto left = CleanModule(*this).leftoverHostFiles(from);
  for (const auto& path : left) warn("could not remove %s", path);
  if (from.IsRunning()) {
    if (auto err = from.Reload()) {
      warn("%s reload failed: %s -- zun's files are gone from its folders, but it serves them until it loads its "
           "configuration again (%s)",
           from.Name, err.Message(), reloadCommandShown(from));
    }
  }
  if (!left.empty()) {
    return errf("%d file(s) of zun's are left on %s, which zun no longer manages; remove them by hand",
                static_cast<int64_t>(left.size()), from.Name);
  }
  ok("zun's host files removed from %s", from.Name);
  return {};
}

std::string SetupModule::serverSwitchMark() const {
  return pathutil::Join({Cfg.Configs, "web-server-switch.unfinished"});
}

Error SetupModule::retireOtherServers(const hostprovider::Provider* configured, const std::string& but) {
  const std::string mark = serverSwitchMark();
  if (!osutil::Lstat(mark)) return {};
  // The servers the change went between; a mark that names neither (not
  // one zun wrote) leaves every other server in question.
  std::vector<std::string> named;
  if (auto text = osutil::ReadRegularFile(mark, 4096)) {
    for (const auto& word : strfmt::Fields(*text)) {
      if (word == "nginx" || word == "apache") named.push_back(word);
    }
  }
  Error first;
  for (const char* name : {"nginx", "apache"}) {
    if (name == Cfg.HostProviderName() || name == but) continue;
    if (!named.empty() && std::find(named.begin(), named.end(), name) == named.end()) continue;
    auto other = hostprovider::New(name, Cfg);
    if (!other) continue;
    // zun's files themselves: a folder that cannot be listed is no sign of
    // a stopped switch.
    auto left = CleanModule(*this).leftoverHostFiles(*other);
    std::erase_if(left, [&](const std::string& path) {
      return path == other->SitesAvailable() || path == other->SitesEnabled();
    });
    if (left.empty()) continue;
    info("%s is not the configured web server, but zun's files are still on it (a change of web server that was "
         "stopped): they go as the change removes them",
         other->Name);
    if (auto err = retireServer(*other, configured); err && !first) first = err;
  }
  // Kept while a file is left, for the next setup or clean.
  if (first) return first;
  if (auto err = osutil::Remove(mark); err && !errors::IsNotExist(err)) warn("%s", err);
  return {};
}

}  // namespace zun::cliapp
