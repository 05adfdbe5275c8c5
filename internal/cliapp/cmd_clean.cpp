// `zun clean` (leftovers no service owns) and `zun reset` (the workspace
// emptied after a typed confirmation). Neither stops at a failed removal:
// each is a warning, the command goes on, and it ends failed when anything
// it meant to remove is still there.
#include "app.h"
#include "cliapp/clean.h"
#include "cliapp/clean_internal.h"
#include "cliapp/host_internal.h"
#include "cliapp/setup_internal.h"
#include "cliapp/ssl_internal.h"
#include "hostsfile/hostsfile.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "pm2/pm2.h"
#include "report_platform.h"
#include "ssl/ssl.h"

namespace zun::cliapp {

namespace {

constexpr std::string_view kHostFilePrefix = "zun__";
constexpr std::string_view kHostFileSuffix = ".conf";

bool isGeneratedHostFile(const std::string& name, const std::string& defaultName) {
  if (name == defaultName) return true;
  return name.size() > kHostFilePrefix.size() + kHostFileSuffix.size() && name.starts_with(kHostFilePrefix) &&
         name.ends_with(kHostFileSuffix);
}

// The folders are joined with the platform separator, "\\" on Windows.
std::string baseName(const std::string& path) { return pathutil::Base(path); }

// The generated host files' links in the enabled folder whose file is gone
// (unix: Windows enables by copying). What the plain removal could not take
// (a root-owned enabled folder) goes through the privileged one.
void removeLinksLeftDangling(const hostprovider::Provider& provider,
                             const std::function<void(const std::string&)>& removeFile) {
  removeDanglingHostLinks(provider);
  std::string enabled = provider.SitesEnabled();
  auto entries = osutil::ReadDir(enabled);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.isSymlink || !isGeneratedHostFile(e.name, provider.DefaultConfigName())) continue;
    std::string path = pathutil::Join({enabled, e.name});
    auto target = osutil::Stat(path);
    if (!target && errors::IsNotExist(target.error())) removeFile(path);
  }
}

}  // namespace

bool CleanModule::recordsReadable() {
  auto domains = Store.ListDomains();
  if (!domains) {
    warn("cannot read %s: orphans kept", domains.error().Message());
    return false;
  }
  bool readable = true;
  for (const auto& domain : *domains) {
    if (!domainmodel::SlugOK(domain)) continue;  // not a folder zun made
    if (auto services = Store.LoadServices(domain); !services) {
      warn("cannot read %s: orphans kept", services.error().Message());
      readable = false;
    }
  }
  return readable;
}

std::vector<std::string> CleanModule::leftoverHostFiles(const hostprovider::Provider& provider) {
  std::vector<std::string> left;
  std::vector<std::string> dirs = {provider.SitesAvailable()};
  if (provider.SitesEnabled() != dirs[0]) dirs.push_back(provider.SitesEnabled());
  for (const auto& dir : dirs) {
    auto entries = osutil::ReadDir(dir);
    if (!entries) {
      if (!errors::IsNotExist(entries.error())) left.push_back(dir);
      continue;
    }
    for (const auto& e : *entries) {
      std::string path = pathutil::Join({dir, e.name});
      // Only what this workspace wrote was to go.
      if (e.name == provider.DefaultConfigName()) {
        left.push_back(path);
      } else if (isGeneratedHostFile(e.name, provider.DefaultConfigName())) {
        if (provider.HostFileAuthor(path).kind == hostprovider::Authorship::Mine) left.push_back(path);
      } else if (hostprovider::isCustomCopyName(e.name)) {
        if (provider.CopyFolderAuthor(path).kind == hostprovider::Authorship::Mine) left.push_back(path);
      }
    }
  }
  return left;
}

namespace {

// Each step of clean and reset goes on past what it cannot remove, warns,
// and returns how many removals failed.
using RemoveFile = std::function<void(const std::string&)>;

// This workspace's host files (the enabled entry first: it never outlives
// its file) of hosts no record holds; another workspace's and hand-written
// ones in the shared folders are added to leftAlone.
std::vector<std::pair<std::string, std::vector<std::string>>> orphanHostFiles(CleanModule& m,
                                                                               const hostprovider::Provider& provider,
                                                                               std::vector<std::string>* leftAlone) {
  std::string enabled = provider.SitesEnabled();
  auto configs = provider.FindZunHostConfigs(provider.SitesAvailable(), leftAlone);
  std::vector<std::pair<std::string, std::vector<std::string>>> orphans;  // host, its paths
  for (const auto& path : configs ? *configs : std::vector<std::string>{}) {
    std::string name = baseName(path);
    std::string host =
        name.substr(kHostFilePrefix.size(), name.size() - kHostFilePrefix.size() - kHostFileSuffix.size());
    if (host == "000_zun_default") continue;
    auto owner = m.Store.ResolveHost(host);
    if (!owner || !owner->empty()) continue;  // carried, or its records became unreadable
    std::vector<std::string> paths;
    if (enabled != provider.SitesAvailable()) {
      std::string entry = pathutil::Join({enabled, name});
      if (osutil::Lstat(entry)) {
        if (auto author = provider.HostFileAuthor(entry); author.kind == hostprovider::Authorship::Mine) {
          paths.push_back(entry);
        } else {
          leftAlone->push_back(hostprovider::Provider::LeftAlone(entry, author));
        }
      }
    }
    paths.push_back(path);
    orphans.emplace_back(host, std::move(paths));
  }
  return orphans;
}

// The orphan host files and root's copies of the custom config of a host
// whose file is gone, after the server's own confirmation.
int removeOrphanHostFiles(CleanModule& m, const hostprovider::Provider& provider, const RemoveFile& removeFile) {
  int failures = 0;
  std::vector<std::string> leftAlone;
  auto orphans = orphanHostFiles(m, provider, &leftAlone);
  auto copies = provider.OrphanCustomCopies(&leftAlone);
  for (const auto& line : leftAlone) m.info("%s", line);
  std::vector<std::string> all;
  for (const auto& [host, paths] : orphans) all.insert(all.end(), paths.begin(), paths.end());
  all.insert(all.end(), copies.begin(), copies.end());
  if (auto err = provider.ConfirmRemoval(all)) {
    m.warn("orphans kept: %s", err.Message());
    return static_cast<int>(all.size());
  }
  for (const auto& [host, paths] : orphans) {
    m.info("Removing orphan host config: %s", host);
    for (const auto& path : paths) removeFile(path);
  }
  for (const auto& dir : copies) {
    m.info("Removing orphan custom-config copies: %s", dir);
    auto removal = osutil::RemoveTreesPrivileged({dir});
    for (const auto& left : removal.left) {
      m.warn("could not remove %s: %s", left.path, removal.elevated ? removal.elevated : left.err);
      ++failures;
    }
  }
  return failures;
}

// readable: every domain's records could be read, so orphans are known.
int cleanWebServer(CleanModule& m, const hostprovider::Provider& provider, bool readable) {
  if (!provider.Binary().found) {
    m.info("Host provider clean skipped: %s not available", provider.Name);
    return 0;
  }
  int failures = 0;
  auto removeFile = [&](const std::string& path) {
    if (auto err = osutil::RemoveFilePrivileged(path)) {
      m.warn("could not remove %s: %s", path, err.Message());
      ++failures;
    }
  };
  // Copies in the enabled folder (Windows) never dangle, and this step
  // does not look for them.
  if (kLinkedHostFiles) removeLinksLeftDangling(provider, removeFile);
  if (readable) failures += removeOrphanHostFiles(m, provider, removeFile);
  // A server that is not running reads its folders when it starts; a
  // reload would start it (apachectl graceful does), beside whichever
  // server runs now.
  if (Error err = provider.IsRunning() ? provider.Reload() : Error{}) {
    m.warn("reload failed: %s", err.Message());
  } else {
    m.ok("Host provider cleaned");
  }
  return failures;
}

int cleanPM2(CleanModule& m, bool readable) {
  if (!osutil::Exists("pm2")) return 0;
  int failures = 0;
  auto [list, listErr] = pm2::RunCapture({"jlist"});
  if (readable) {
    for (const auto& name : pm2::orphanPM2Names(list, m.Store)) {
      m.info("Removing orphan PM2 process: %s", name);
      if (auto err = pm2::Run({"delete", name})) {
        m.warn("could not delete pm2 process %s: %s", name, err.Message());
        ++failures;
      }
    }
  }
  pm2::Save();
  return failures;
}

int cleanHostsFile(CleanModule& m, bool readable) {
  auto hosts = hostsfile::ListHosts();
  if (!hosts || !readable) return 0;
  int failures = 0;
  for (const auto& host : *hosts) {
    auto owner = m.Store.ResolveHost(host);
    if (!owner || !owner->empty()) continue;
    m.info("Removing orphan hosts file entry: %s", host);
    if (auto err = hostsfile::Remove(host)) {
      m.warn("could not remove hosts file entry for %s: %s (%s)", host, err.Message(), osutil::kSudoHint);
      ++failures;
    }
  }
  return failures;
}

int cleanCertificates(CleanModule& m, bool readable) {
  int failures = 0;
  // The certificate folders of hosts no record holds (an earlier removal
  // left them): a later host of that name would be served the old pair.
  // One that a host file still serves stays, or the server would fail on
  // the pair it names.
  if (readable) {
    for (const auto& host : ssl::HostsWithFolders(m.Cfg.SSL)) {
      auto owner = m.Store.ResolveHost(host);
      if (!owner || !owner->empty()) continue;
      if (auto file = SSLModule(m).servedUnrecorded(host)) {
        m.warn("kept the certificate folder of %s: the host file of %s still serves it", host, *file);
        continue;
      }
      m.info("Removing orphan certificate folder: %s", host);
      if (auto err = ssl::RemoveHostDir(m.Cfg.SSL, host)) {
        m.warn("could not remove the certificate folder of %s: %s", host, err.Message());
        ++failures;
      }
    }
  }
  // What a certificate change or removal that was stopped left beside a
  // host's folder.
  for (const auto& host : ssl::HostsWithPairLeftovers(m.Cfg.SSL)) {
    m.info("Removing an unfinished certificate change: %s", host);
    if (auto err = ssl::ClearPairLeftovers(m.Cfg.SSL, host)) {
      m.warn("could not remove the unfinished certificate change of %s: %s", host, err.Message());
      ++failures;
    }
  }
  return failures;
}

}  // namespace

Error CleanModule::cmdClean(const Words&) {
  auto provider = Provider();
  if (!provider) return provider.error();
  Out->Write("ZUN Clean\n---------\n");
  bool readable = recordsReadable();
  int failures = cleanWebServer(*this, *provider, readable);
  if (auto err = SetupModule(*this).retireOtherServers(&*provider, "")) {
    warn("%s", err.Message());
    ++failures;
  }
  failures += cleanPM2(*this, readable);
  failures += cleanHostsFile(*this, readable);
  failures += cleanCertificates(*this, readable);
  if (failures > 0) return errf("clean incomplete: %d removal(s) failed", failures);
  return {};
}

namespace {

int resetPM2(CleanModule& m) {
  if (!osutil::Exists("pm2")) return 0;
  int failures = 0;
  auto [list, listErr] = pm2::RunCapture({"jlist"});
  for (const auto& name : pm2::zunPM2Names(list)) {
    if (auto err = pm2::Run({"delete", name})) {
      m.warn("could not delete pm2 process %s: %s", name, err.Message());
      ++failures;
    }
  }
  pm2::Save();
  return failures;
}

int resetWebServer(CleanModule& m, const hostprovider::Provider& provider) {
  int failures = 0;
  // Another workspace's files and hand-written ones stay, named.
  std::vector<std::string> leftAlone;
  if (auto err = provider.RemoveAllZunFiles(&leftAlone)) {
    m.warn("could not remove the host configs: %s", err.Message());
    ++failures;
  }
  for (const auto& line : leftAlone) m.info("%s", line);
  removeDanglingHostLinks(provider);
  // RemoveAllZunFiles goes on past what it cannot remove; the folders
  // listed again tell what is left.
  for (const auto& path : m.leftoverHostFiles(provider)) {
    m.warn("could not remove %s", path);
    ++failures;
  }
  provider.Reload();
  return failures;
}

// Each folder goes as it is: a link in its place is removed, never
// followed, and nothing outside the workspace is touched.
int resetFolders(CleanModule& m, const std::vector<std::string>& folders) {
  int failures = 0;
  for (const auto& dir : folders) {
    auto left = osutil::RemoveTree(dir);
    for (const auto& l : left) m.warn("could not remove %s: %s", l.path, l.err.Message());
    if (!left.empty()) ++failures;
  }
  for (const auto& dir : folders) {
    if (auto err = osutil::MkdirAll(dir, 0755)) {
      m.warn("could not create %s: %s", dir, err.Message());
      ++failures;
    }
  }
  return failures;
}

}  // namespace

Error CleanModule::cmdReset(const Words&) {
  std::string listing =
      "WARNING: The following ZUN resources will be removed:\n"
      "  - PM2 processes starting with zun_\n"
      "  - systemd units matching zun_*.service (Linux)\n"
      "  - Host configs matching zun__*.conf written for this workspace\n"
      "  - Provider default config 000_zun_default.conf\n"
      "  - ZUN-HOSTS block entries in the system hosts file\n";
  for (const auto* dir : {&Cfg.Domains, &Cfg.Backups, &Cfg.Logs}) listing += strfmt::Sprintf("  - %s/*\n", *dir);
  listing += strfmt::Sprintf("  - %s/* (SSL certs/state)\n", Cfg.SSL);
  listing += "\nIt will NOT remove non-ZUN host configs.\n";
  Out->Write(listing);
  if (auto err = requireTyped("Type RESET to continue: ", "RESET")) return err;

  int failures = resetPM2(*this);
  auto provider = Provider();
  if (provider && provider->Binary().found) failures += resetWebServer(*this, *provider);
  if (auto err = hostsfile::RemoveAll()) {
    warn("could not clear hosts file entries: %s (%s)", err.Message(), osutil::kSudoHint);
    ++failures;
  }
  failures += resetFolders(*this, {Cfg.Domains, Cfg.Backups, Cfg.Logs, Cfg.SSL});
  if (provider) {
    auto outcome = provider->EnsureDefaultHost(Store, Cfg.Backups, Cfg.Logs);
    if (outcome.err) {
      warn("could not restore the default host: %s", outcome.err.Message());
      ++failures;
    }
  }

  if (failures > 0) return errf("reset incomplete: %d step(s) failed", failures);
  ok("ZUN reset completed");
  return {};
}

}  // namespace zun::cliapp

namespace zun::cliapp::cleancmd {
Verdict Clean(Context& ctx, const Words& words, bool) { return Verdict{false, CleanModule(ctx).cmdClean(words)}; }
Verdict Reset(Context& ctx, const Words& words, bool) { return Verdict{false, CleanModule(ctx).cmdReset(words)}; }
}  // namespace zun::cliapp::cleancmd
