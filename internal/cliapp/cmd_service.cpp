// zun service add|remove|start|stop|restart|logs|reload <domain>/<service>
// and the actions handed on (status, chown).
#include "app.h"
#include "domainmodel/names.h"
#include "hostsfile/hostsfile.h"
#include "osutil/osutil.h"
#include "pm2/pm2.h"
#include "servicefiles/servicefiles.h"

namespace zun::cliapp {

namespace {

// Everything `service add` is told on its command line.
struct addRequest {
  std::string domain;
  std::string service;
  const flags* f;
};

Error serviceAdd(App& app, const addRequest& r) {
  const std::string& d = r.domain;
  const std::string& s = r.service;
  if (auto err = domainmodel::RequireNewSlug(d)) return err;
  if (auto err = domainmodel::RequireNewSlug(s)) return err;
  std::string type = r.f->Get("service-type", "");
  if (type.empty()) type = domainmodel::AllTemplates[0];
  if (!domainmodel::IsValidTemplate(type)) return app.errf("unknown service type: %s", type);
  if (auto err = app.requireTemplateRuntime(type)) return err;
  // Refused before anything is made: a typo here would otherwise leave a
  // folder that blocks the corrected command.
  std::string host = r.f->Get("host", "");
  if (!host.empty()) {
    if (auto err = domainmodel::ValidateDomainName(host)) return err;
  }

  std::string phpVersion;
  if (domainmodel::TemplateRequiresPHP(type)) {
    auto v = app.resolvePHPVersion(r.f->Get("php-version", ""), r.f->Has("no-php-pool"));
    if (!v) return v.error();
    phpVersion = *v;
  }
  if (auto err = app.Store.MakeDomainFiles(d)) return err;
  std::string dir = app.Store.ServiceDir(d, s);
  if (osutil::Stat(dir)) return app.errf("service folder already exists: %s", dir);

  int port = 0;
  if (domainmodel::TemplateRequiresPort(type)) {
    std::string value = r.f->Get("port", "");
    auto p = value.empty() ? app.findNextPort(3000) : parsePortFlag(value);
    if (!p) return p.error();
    port = *p;
  }
  std::string entry = r.f->Get("entry", "");
  if (!entry.empty()) {
    if (auto err = checkEntryPoint(entry)) return err;
  } else {
    entry = domainmodel::DefaultEntryPoint(type);
  }

  if (auto err = servicefiles::Create(dir, s, portOrDefault(port), type)) return err;
  if (domainmodel::TemplateRequiresGo(type)) {
    app.info("Building Go binary...");
    if (auto err = app.buildGoService(dir, entry)) return err;
  }
  if (auto err = app.Store.AddService(d, s, host, port, type, entry)) return err;

  std::string manager = domainmodel::ProcessProviderFor(type);
  if (manager == "pm2") {
    if (auto err = pm2::WriteEcosystem(app.Store, d)) return err;
  } else if (manager == "systemd") {
    if (auto err = systemd::WriteUnit(app.systemdUnitFor(d, s, type, entry))) return err;
  }
  if (!phpVersion.empty()) {
    if (auto err = app.setupPHPPool(d, s, phpVersion)) return err;
  }

  if (domainmodel::TemplateRequiresPort(type)) {
    app.ok("Service ready: %s/%s (%s, port %d)", d, s, type, port);
  } else if (!phpVersion.empty()) {
    app.ok("Service ready: %s/%s (%s, PHP %s pool)", d, s, type, phpVersion);
  } else {
    app.ok("Service ready: %s/%s (%s)", d, s, type);
  }

  if (manager.empty()) return {};
  if (r.f->Has("no-start")) {
    app.info("Service not started (--no-start). Run: zun service start %s/%s", d, s);
    return {};
  }
  if (auto err = app.startWrittenProcess(d, s, manager)) {
    app.warn("service created but failed to start: %s", err);
    app.info("Run manually once fixed: zun service start %s/%s", d, s);
    // The service exists, but it is not what the command promised.
    return app.errf("%s/%s was created but is not running", d, s);
  }
  app.ok("Service started: %s/%s", d, s);
  return {};
}

// Removes the service's pm2 process; false when one may be left.
bool deletePM2Process(App& app, const std::string& name) {
  if (!commandExists("pm2")) return true;
  if (!osutil::IsRoot()) {
    // Nothing to delete for a service that was never started.
    auto list = pm2::List();
    if (list && !list->count(name)) return true;
  }
  if (auto err = pm2::Run({"delete", name})) {
    app.warn("pm2 process %s was not deleted: %s", name, err);
    return false;
  }
  if (auto err = pm2::Save()) {
    app.warn("%s", err);
    return false;
  }
  return true;
}

Error serviceRemove(App& app, const std::string& d, const std::string& s, const flags& f) {
  // A record that cannot be read hides the hosts still served from the
  // folder: nothing is removed on a guess.
  auto listed = app.Store.ListHostsForService(d, s);
  if (!listed) return app.errf("cannot tell which hosts use %s/%s, so nothing was removed: %w", d, s, listed.error());
  std::vector<std::string> hosts = *listed;
  bool cascade = f.Has("cascade");
  if (!hosts.empty() && !cascade) {
    std::string text = "ERROR: service is still referenced by host(s):\n";
    for (const auto& h : hosts) text += strfmt::Sprintf("  - %s\n", h);
    text += strfmt::Sprintf("\nRemove host(s) first, or use cascade:\n  zun service remove %s/%s --cascade\n", d, s);
    app.Err->Write(text);
    return app.errf("service removal blocked by registered hosts");
  }
  if (!f.Has("yes") && !f.Has("y")) {
    if (cascade && !hosts.empty()) {
      std::string text = strfmt::Sprintf("This will remove service %s/%s and related host(s):\n", d, s);
      for (const auto& h : hosts) text += strfmt::Sprintf("  - %s\n", h);
      app.Out->Write(text);
    }
    if (auto err = app.requireTyped(strfmt::Sprintf("Remove service %s/%s ? Type YES: ", d, s), "YES")) return err;
  }

  // Every step is tried; each that fails is named, and the command fails
  // when something of the service is left.
  bool complete = true;
  if (cascade && !hosts.empty()) {
    auto provider = app.Provider();
    if (!provider) {
      app.warn("host files were not removed: %s", provider.error());
      complete = false;
    }
    for (const auto& h : hosts) {
      bool removed = static_cast<bool>(provider);
      if (provider) {
        if (auto err = provider->RemoveHostFiles(h)) {
          app.warn("could not remove the host files of %s: %s", h, err);
          removed = false;
        }
      }
      if (auto err = app.Store.RemoveHostFromServices(h)) {
        app.warn("could not remove %s from the service records: %s", h, err);
        removed = false;
      }
      if (auto err = hostsfile::Remove(h)) {
        app.warn("could not remove hosts file entry for %s: %s (%s)", h, err, osutil::kSudoHint);
        removed = false;
      }
      if (removed) app.ok("Host removed: %s", h);
      complete = complete && removed;
    }
    if (provider) {
      if (auto err = provider->Reload()) {
        app.warn("%s reload failed: %s", provider->Name, err);
        complete = false;
      }
    }
  }

  std::string type = app.Store.GetServiceType(d, s);
  if (domainmodel::TemplateRequiresPHP(type) && !app.teardownPHPPool(d, s)) complete = false;
  std::string manager = domainmodel::ProcessProviderFor(type);
  if (manager == "pm2") {
    if (!deletePM2Process(app, pm2::Name(d, s))) complete = false;
  } else if (manager == "systemd") {
    if (auto err = systemd::RemoveUnit(d, s)) {
      app.warn("could not remove systemd unit: %s", err);
      complete = false;
    }
  }

  std::string dir = app.Store.ServiceDir(d, s);
  auto removal = osutil::RemoveTreesPrivileged({dir});
  for (const auto& left : removal.left) {
    app.warn("could not remove %s: %s", left.path, left.err);
    complete = false;
  }
  if (removal.left.empty() && removal.elevated) {
    app.warn("could not remove %s: %s", dir, removal.elevated);
    complete = false;
  }
  if (auto err = app.Store.RemoveService(d, s)) {
    app.warn("could not remove the service record: %s", err);
    complete = false;
  }
  if (auto err = pm2::WriteEcosystem(app.Store, d)) {
    app.warn("could not rewrite the pm2 ecosystem file: %s", err);
    complete = false;
  }
  if (!complete) return app.errf("service %s/%s was not fully removed; see the warnings above", d, s);
  app.ok("Service removed: %s/%s", d, s);
  return {};
}

// A recorded service's type and the process manager that type has.
struct recordedProcess {
  std::string type;
  std::string manager;
};

Result<recordedProcess> processOf(App& app, const std::string& d, const std::string& s) {
  if (auto err = app.requireServiceExists(d, s)) return Fail(err);
  std::string type = app.Store.GetServiceType(d, s);
  return recordedProcess{type, domainmodel::ProcessProviderFor(type)};
}

Error serviceStart(App& app, const std::string& d, const std::string& s) {
  auto p = processOf(app, d, s);
  if (!p) return p.error();
  const auto& [type, manager] = *p;
  if (manager.empty()) {
    app.ok("%s service is served by host provider; no process to start: %s/%s", type, d, s);
    return {};
  }
  if (auto err = app.requireTemplateRuntime(type)) return err;
  if (manager == "pm2") {
    if (auto err = pm2::WriteEcosystem(app.Store, d)) return err;
  } else if (manager == "systemd") {
    std::string entry = app.Store.GetServiceEntryPoint(d, s);
    if (auto err = systemd::WriteUnit(app.systemdUnitFor(d, s, type, entry))) return err;
  }
  return app.startWrittenProcess(d, s, manager);
}

Error serviceStop(App& app, const std::string& d, const std::string& s) {
  auto p = processOf(app, d, s);
  if (!p) return p.error();
  const auto& [type, manager] = *p;
  if (manager == "pm2") {
    std::string name = pm2::Name(d, s);
    if (pm2::Run({"stop", name})) app.warn("PM2 process not found: %s", name);
    return pm2::Save();
  }
  if (manager == "systemd") {
    if (auto err = systemd::Stop(d, s)) app.warn("systemd stop failed: %s", err);
    return {};
  }
  app.ok("%s service is served by host provider; nothing to stop: %s/%s", type, d, s);
  return {};
}

Error serviceRestart(App& app, const std::string& d, const std::string& s) {
  auto p = processOf(app, d, s);
  if (!p) return p.error();
  const auto& [type, manager] = *p;
  if (manager.empty()) {
    app.ok("%s service is served by host provider; reload host instead.", type);
    return {};
  }
  if (auto err = app.requireTemplateRuntime(type)) return err;
  if (manager == "pm2") {
    if (auto err = pm2::Run({"restart", pm2::Name(d, s)})) return err;
    return pm2::Save();
  }
  if (manager == "systemd") return systemd::Restart(d, s);
  return {};
}

Error serviceLogs(App& app, const std::string& d, const std::string& s, const flags& f) {
  auto p = processOf(app, d, s);
  if (!p) return p.error();
  const auto& [type, manager] = *p;
  std::string lines = f.Get("lines", "100");
  if (manager == "pm2") return pm2::Run({"logs", pm2::Name(d, s), "--lines", lines});
  if (manager == "systemd") return systemd::Logs(d, s, lines);
  app.ok("%s service is served by host provider; no process logs. Use: zun host logs <host>", type);
  return {};
}

}  // namespace

Error App::cmdService(const Words& words) {
  if (words.empty()) {
    usage();
    return errf("service action required");
  }
  const std::string& action = words[0];
  if (action == "status") return cmdServiceStatus();
  if (words.size() < 2) {
    usage();
    return errf("service target required: domain/service");
  }
  auto target = domainmodel::ParseTarget(words[1]);
  if (!target) return target.error();
  if (target->Service.empty()) return errf("service required: domain/service");
  const std::string& d = target->Domain;
  const std::string& s = target->Service;
  Words rest(words.begin() + 2, words.end());
  flags f = parseFlags(rest);

  if (action == "add") return serviceAdd(*this, {d, s, &f});
  if (action == "remove") return serviceRemove(*this, d, s, f);
  if (action == "start") return serviceStart(*this, d, s);
  if (action == "stop") return serviceStop(*this, d, s);
  if (action == "restart") return serviceRestart(*this, d, s);
  if (action == "logs") return serviceLogs(*this, d, s, f);
  if (action == "reload") {
    if (auto err = requireServiceExists(d, s)) return err;
    return cmdServiceReload(d, s);
  }
  if (action == "chown") return cmdServiceChown(d, s, rest);
  usage();
  return errf("unknown service action: %s", action);
}

}  // namespace zun::cliapp
