// zun domain add|remove <domain-id>
#include <algorithm>

#include "app.h"
#include "cliapp/domain.h"
#include "cliapp/domain_internal.h"
#include "cliapp/workspace_tree.h"
#include "domainmodel/names.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "pm2/pm2.h"

namespace zun::cliapp {

namespace {

Error domainAdd(Context& app, const std::string& domain) {
  if (auto err = domainmodel::RequireNewSlug(domain)) return err;
  if (auto err = WorkspaceTree(app).ensureRootDirs()) return err;
  if (auto err = app.Store.MakeDomainFiles(domain)) return err;
  // Missing backup and log folders are only an inconvenience here; the
  // commands that write into them create them again.
  osutil::MkdirAll(pathutil::Join({app.Cfg.Backups, domain, "source"}), 0755);
  osutil::MkdirAll(pathutil::Join({app.Cfg.Backups, domain, "database"}), 0755);
  osutil::MkdirAll(pathutil::Join({app.Cfg.Logs, domain}), 0755);
  if (auto err = pm2::WriteEcosystem(app.Store, domain)) return err;
  app.ok("Domain ready: %s", domain);
  return {};
}

// The files that make a folder a domain; removed only once nothing else of
// it is left.
const char* const kRecords[] = {"services.config.json", "databases.config.json", "backup.config.json"};

// Removes the domain folder, its records last; returns what stays.
Result<std::vector<osutil::Leftover>> removeWebData(const std::string& domainDir) {
  auto info = osutil::Lstat(domainDir);
  if (info && info->isDir) {
    auto entries = osutil::ReadDir(domainDir);
    if (!entries) return Fail(entries.error());
    std::vector<std::string> rest;
    for (const auto& e : *entries) {
      if (std::find(std::begin(kRecords), std::end(kRecords), e.name) == std::end(kRecords)) {
        rest.push_back(pathutil::Join({domainDir, e.name}));
      }
    }
    auto r = osutil::RemoveTreesPrivileged(rest);
    if (!r.left.empty()) return r.left;
  }
  return osutil::RemoveTreesPrivileged({domainDir}).left;
}

Error domainRemove(Context& app, const std::string& domain) {
  std::string domainDir = app.Store.DomainDir(domain);
  if (!osutil::Stat(domainDir)) return app.errf("domain not found: %s", domain);
  auto services = app.Store.LoadServices(domain);
  if (!services) return services.error();
  if (!services->Services.empty()) {
    // The lines under "ERROR: " show the record's text like the error line
    // does: control characters as \xNN, never raw on the terminal.
    std::string text = "ERROR: domain still has registered service(s):\n";
    for (const auto& s : services->Services) {
      text += strfmt::Sprintf("  - %s (%s)\n", strfmt::EscapeControls(s.Name), strfmt::EscapeControls(s.Type));
    }
    text += "\nRemove them first:\n";
    for (const auto& s : services->Services) text += strfmt::Sprintf("  zun service remove %s/%s\n", domain, s.Name);
    app.Err->Write(text);
    return app.errf("domain removal blocked by registered service(s)");
  }

  std::string backups = pathutil::Join({app.Cfg.Backups, domain});
  std::string logs = pathutil::Join({app.Cfg.Logs, domain});
  bool removeBackups = false;
  bool removeLogs = false;
  if (dirExists(backups)) {
    removeBackups = app.confirmYN(strfmt::Sprintf("Remove backups (%s)?", backups));
    app.info(removeBackups ? "Backups will be removed: %s" : "Backups will be kept: %s", backups);
  }
  if (dirExists(logs)) {
    removeLogs = app.confirmYN(strfmt::Sprintf("Remove logs (%s)?", logs));
    app.info(removeLogs ? "Logs will be removed: %s" : "Logs will be kept: %s", logs);
  }
  if (!app.confirmYN(strfmt::Sprintf("Remove web data (%s)?", domainDir))) {
    app.info("Cancelled: nothing was removed (backups/logs choices above were not applied).");
    return {};
  }
  std::vector<osutil::Leftover> left;
  auto removeFolder = [&](const std::string& path, const char* what, const char* removed) {
    auto r = osutil::RemoveTreesPrivileged({path});
    if (r.left.empty()) {
      app.ok(removed, path);
      return;
    }
    app.warn("could not remove %s: %s", what, (r.elevated ? r.elevated : r.left.front().err).Message());
    left.insert(left.end(), r.left.begin(), r.left.end());
  };
  if (removeBackups) removeFolder(backups, "backups", "Backups removed: %s");
  if (removeLogs) removeFolder(logs, "logs", "Logs removed: %s");

  // The records go last: while anything else of the domain stays, so do
  // they, and the domain can still be found and removed again.
  auto web = removeWebData(domainDir);
  if (!web) return web.error();
  if (web->empty()) app.ok("Web data removed: %s", domainDir);
  left.insert(left.end(), web->begin(), web->end());
  if (!left.empty()) {
    std::string text = "ERROR: could not remove:\n";
    for (const auto& l : left) {
      text += strfmt::Sprintf("  - %s (%s)\n", strfmt::EscapeControls(l.path), errors::ErrnoText(l.err.Errno()));
    }
    app.Err->Write(text);
    return app.errf("domain removal incomplete: %s", domain);
  }
  app.ok("Domain removal complete: %s", domain);
  return {};
}

}  // namespace

Error DomainModule::cmdDomain(const Words& words) {
  if (words.size() < 2) {
    usage();
    return errf("domain action and domain-id are required");
  }
  const std::string& action = words[0];
  const std::string& domain = words[1];
  if (auto err = domainmodel::RequireSlug(domain)) return err;
  if (action == "add") return domainAdd(*this, domain);
  if (action == "remove") return domainRemove(*this, domain);
  usage();
  return errf("unknown domain action: %s", action);
}

}  // namespace zun::cliapp

namespace zun::cliapp::domaincmd {
Verdict Run(Context& ctx, const Words& words, bool) {
  return Verdict{false, DomainModule(ctx).cmdDomain(words)};
}
}  // namespace zun::cliapp::domaincmd
