// zun domain add|remove <domain-id>
#include "app.h"
#include "domainmodel/names.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "pm2/pm2.h"

namespace zun::cliapp {

namespace {

Error domainAdd(App& app, const std::string& domain) {
  if (auto err = app.ensureRootDirs()) return err;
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

Error domainRemove(App& app, const std::string& domain) {
  std::string domainDir = app.Store.DomainDir(domain);
  if (!osutil::Stat(domainDir)) return app.errf("domain not found: %s", domain);
  auto services = app.Store.LoadServices(domain);
  if (!services) return services.error();
  if (!services->Services.empty()) {
    std::string text = "ERROR: domain still has registered service(s):\n";
    for (const auto& s : services->Services) text += strfmt::Sprintf("  - %s (%s)\n", s.Name, s.Type);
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
  if (removeBackups) {
    if (auto err = osutil::RemoveAll(backups)) {
      app.warn("could not remove backups: %s", err.Message());
    } else {
      app.ok("Backups removed: %s", backups);
    }
  }
  if (removeLogs) {
    if (auto err = osutil::RemoveAll(logs)) {
      app.warn("could not remove logs: %s", err.Message());
    } else {
      app.ok("Logs removed: %s", logs);
    }
  }
  if (auto err = osutil::RemoveAll(domainDir)) return err;
  app.ok("Web data removed: %s", domainDir);
  app.ok("Domain removal complete: %s", domain);
  return {};
}

}  // namespace

Error App::cmdDomain(const Words& words) {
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
