// The host command family: dispatch of the sub-commands, the host table,
// removal, log following, and the web server's configuration test and
// reload. host add and the host-file transaction live in host_add.cpp.
#include <map>

#include "app.h"
#include "cliapp/host.h"
#include "cliapp/host_internal.h"
#include "cliapp/ssl_internal.h"
#include "hostsfile/hostsfile.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "ssl/ssl.h"

namespace zun::cliapp {

Error HostModule::cmdHost(const Words& words) {
  if (words.empty()) {
    usage();
    return errf("host action required");
  }
  const std::string& action = words[0];
  if (action == "list") {
    if (Cfg.HostProviderName() == "skip") {
      warn("HOST_PROVIDER=skip. Host configuration is disabled.");
      return {};
    }
    auto provider = Provider();
    if (!provider) return provider.error();
    return printHostList(*provider);
  }
  if (action == "test") {
    auto provider = Provider();
    if (!provider) return provider.error();
    if (auto err = provider->Test()) return err;
    ok("%s config test passed", provider->Name);
    return {};
  }
  if (action == "reload") {
    auto provider = Provider();
    if (!provider) return provider.error();
    if (auto err = provider->Reload()) return err;
    ok("%s reloaded", provider->Name);
    return {};
  }
  if (words.size() < 2) {
    usage();
    return errf("host and action required");
  }
  const std::string& host = words[1];
  Words rest(words.begin() + 2, words.end());
  flags f = parseFlags(rest);
  if (action == "add") {
    auto added = hostAdd(host, f);
    return added ? Error() : added.error();
  }
  if (action == "remove") return hostRemove(host, f);
  if (action == "logs") return hostLogs(host, rest, f);
  usage();
  return errf("unknown host action: %s", action);
}

std::string HostModule::diagServerLabel() {
  auto provider = Provider();
  if (!provider) return "(not configured)";
  auto bin = provider->Binary();
  if (!bin.found) return provider->Name + " (not installed)";
  std::string version = osutil::RunVersion(bin.path, {"-v"});
  if (version.starts_with("nginx version: ")) version.erase(0, 15);
  return strfmt::Sprintf("%s (%s)", provider->Name, version);
}

namespace {

struct HostListRow {
  std::string host;
  std::string target = "-";
  std::string port = "n/a";
  bool ssl = false;
  bool enabled = false;
};

// Where each host is published, from one reading of every domain's
// records: the first service (domains in order, services in record order)
// that lists the host, whatever its letter case, and its port.
struct HostIndexEntry {
  std::string target;
  std::string type;
  int port = 0;
};

int servicePort(const domainmodel::Service& s) {
  if (s.Port != 0) return s.Port;
  if (auto it = s.Env.find("PORT"); it != s.Env.end()) {
    if (int p = domainmodel::portFromEnv(it->second); p != 0) return p;
  }
  return 3000;
}

}  // namespace

namespace {

std::map<std::string, HostIndexEntry> hostIndex(const domainmodel::Store& store) {
  std::map<std::string, HostIndexEntry> index;
  if (auto all = store.ListAllServices()) {
    for (const auto& ref : *all) {
      for (const auto& h : ref.Service.Hosts) {
        index.try_emplace(strfmt::ToLower(h), HostIndexEntry{ref.Domain + "/" + ref.Service.Name, ref.Service.Type,
                                                             servicePort(ref.Service)});
      }
    }
  }
  return index;
}

// Only hosts with a certificate folder can have a record: one listing
// instead of a failed open per host.
std::set<std::string> certificateFolders(const config::Config& cfg) {
  std::set<std::string> certFolders;
  if (auto certs = osutil::ReadDir(pathutil::Join({cfg.SSL, "hosts"}))) {
    for (const auto& e : *certs) certFolders.insert(e.name);
  }
  return certFolders;
}

// The enabled hosts first, then the others, in columns.
std::string hostTable(const std::vector<HostListRow>& rows, bool useColor) {
  std::string table;
  for (bool enabled : {true, false}) {
    for (const auto& r : rows) {
      if (r.enabled != enabled) continue;
      std::string mark = enabled ? tag(useColor, color::Cyan, "✓", "[on]") : tag(useColor, color::Red, "✗", "[off]");
      table += strfmt::Sprintf("  %s\t%s\t-> %s\t%s\t%s\n", mark, r.host, r.target, r.port, r.ssl ? "ssl" : "-");
    }
  }
  return alignTabs(table);
}

}  // namespace

Error HostModule::printHostList(const hostprovider::Provider& provider) {
  std::string available = provider.SitesAvailable();
  std::string enabledDir = provider.SitesEnabled();
  auto entries = osutil::ReadDir(available);
  if (!entries) {
    if (errors::IsNotExist(entries.error())) {
      Out->Write("No sites found.\n");
      return {};
    }
    return entries.error();
  }
  bool sameFolder = enabledDir == available;
  std::set<std::string> enabledNames;
  if (!sameFolder) {
    if (auto en = osutil::ReadDir(enabledDir)) {
      for (const auto& e : *en) enabledNames.insert(e.name);
    }
  }
  auto index = hostIndex(Store);
  auto certFolders = certificateFolders(Cfg);

  std::vector<HostListRow> rows;
  for (const auto& e : *entries) {
    if (e.isDir || !e.name.ends_with(".conf") || e.name == provider.DefaultConfigName()) continue;
    HostListRow row;
    row.host = e.name.starts_with("zun__") ? e.name.substr(5) : e.name;
    row.host.resize(row.host.size() - 5);
    row.enabled = sameFolder || enabledNames.count(e.name) > 0;
    if (auto it = index.find(strfmt::ToLower(row.host)); it != index.end()) {
      row.target = it->second.target;
      if (auto parsed = domainmodel::ParseTarget(row.target); !parsed) {
        warn("host %s resolves to invalid target %q: %s", row.host, row.target, parsed.error());
      } else if (domainmodel::TemplateRequiresPort(it->second.type) && it->second.port != 0) {
        row.port = strfmt::Sprintf(":%d", it->second.port);
      }
    }
    if (certFolders.count(row.host)) {
      if (auto state = ssl::LoadState(Cfg.SSL, row.host); state.found) row.ssl = state.state.Enabled;
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    Out->Write("No sites found.\n");
    return {};
  }
  bool useColor = colorEnabled();
  Out->Write(strfmt::Sprintf("ZUN Hosts %s\n\n", diagServerLabel()));
  Out->Write(hostTable(rows, useColor));
  return {};
}

Error HostModule::removeHostFromServer(const hostprovider::Provider& provider, const std::string& host,
                                       std::vector<std::string>* alsoServed, bool* filesFound,
                                       std::vector<std::string>* leftAlone) {
  // What is removed is served by no file of zun's: another host's file
  // that carries the name as an alias is rewritten without it, and the
  // server must accept that before anything goes.
  auto rewrites = filesWithoutName(provider, host);
  if (!rewrites) return rewrites.error();
  *alsoServed = namesAlsoServed(provider, host);
  auto exists = provider.HostExists(host);
  *filesFound = !rewrites->empty() || !exists || *exists;
  if (rewrites->empty()) return provider.RemoveHostFiles(host, leftAlone);
  HostFilesBefore before;
  if (auto err = writeFilesWithoutName(provider, *rewrites, before)) return err;
  Error err = removeHostFilesKept(provider, host, before);
  if (!err) {
    if (Error test = provider.Test()) {
      err = errf("%s rejected the configuration without %s, so it was not reloaded and the previous config was "
                 "restored: %w",
                 provider.Name, host, test);
    }
  }
  if (err) {
    restoreHostFiles(provider, before);
    return err;
  }
  if (auto copies = provider.RemoveCustomCopies(host, leftAlone)) {
    warn("could not remove the custom-config copies of %s: %s", host, copies);
  }
  return {};
}

bool HostModule::removeHostFromWorkspace(const std::string& host) {
  bool complete = true;
  if (auto err = hostsfile::Remove(host)) {
    warn("could not remove hosts file entry for %s: %s (%s)", host, err, std::string(osutil::kSudoHint));
    complete = false;
  }
  // A removal stopped inside the certificate folder left it beside the
  // host's place, without its record: that goes whatever the record says.
  // The folder goes with its record (one without a readable record is
  // clean's, once no record holds the host).
  Error sslErr = ssl::ClearPairLeftovers(Cfg.SSL, host);
  if (!sslErr && ssl::LoadState(Cfg.SSL, host).found) sslErr = ssl::RemoveHostDir(Cfg.SSL, host);
  if (sslErr) {
    warn("could not remove SSL files for %s: %s", host, sslErr);
    complete = false;
  }
  if (auto err = Store.RemoveHostFromServices(host)) {
    warn("could not update services.config.json for %s: %s", host, err);
    complete = false;
  }
  return complete;
}

Error HostModule::hostRemove(const std::string& typedHost, const flags& f) {
  // The name becomes part of the paths removed below: only a host name may.
  if (auto err = domainmodel::ValidateDomainName(typedHost)) return err;
  if (!f.Has("yes") && !f.Has("y")) {
    if (auto err = requireTyped(strfmt::Sprintf("Remove host %s ? Type YES: ", typedHost), "YES")) return err;
  }
  auto provider = Provider();
  if (!provider) return provider.error();
  const std::string host = hostSpelling(*provider, typedHost);
  proc::HoldTermination hold;
  std::vector<std::string> alsoServed, leftAlone;
  bool filesFound = false;
  Error removeErr = removeHostFromServer(*provider, host, &alsoServed, &filesFound, &leftAlone);
  for (const auto& line : leftAlone) warn("%s", line);
  if (removeErr) return removeErr;
  removeHostFromWorkspace(host);
  if (auto err = provider->Reload()) {
    return errf("%s reload failed: %s -- the files of %s are removed, but the running server still serves it until "
                "it loads its configuration again: `zun host reload` (which runs: %s)",
                provider->Name, err.Message(), host, reloadCommandShown(*provider));
  }
  warnNamesLeftUnserved(*provider, host, alsoServed);
  ok("Host removed: %s", host);
  return {};
}

Error HostModule::hostLogs(const std::string& host, const Words& rest, const flags& f) {
  std::string kind = "access";
  if (!rest.empty() && (rest[0] == "access" || rest[0] == "error")) kind = rest[0];
  std::string lines = f.Get("lines", "100");
  // The name becomes part of the log's path: only a host name may.
  if (auto err = domainmodel::ValidateDomainName(host)) return err;
  auto provider = Provider();
  if (!provider) return provider.error();
  // The log carries the host's name as its file spells it.
  std::string path =
      pathutil::Join({provider->LogDir(), strfmt::Sprintf("%s.%s.log", hostSpelling(*provider, host), kind)});
  return tailFollow(Out, path, lines);
}

}  // namespace zun::cliapp

namespace zun::cliapp::hostcmd {
Verdict Run(Context& ctx, const Words& words, bool) { return Verdict{false, HostModule(ctx).cmdHost(words)}; }
}  // namespace zun::cliapp::hostcmd
