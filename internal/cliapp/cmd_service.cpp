// zun service add|remove|start|stop|restart|logs|reload <domain>/<service>
// and the actions handed on (status, chown).
#include <algorithm>
#include <optional>

#include "app.h"
#include "cliapp/create_internal.h"
#include "cliapp/host_internal.h"
#include "cliapp/service.h"
#include "cliapp/service_internal.h"
#include "domainmodel/names.h"
#include "hostsfile/hostsfile.h"
#include "osutil/osutil.h"
#include "phpfpm/phpfpm.h"
#include "pm2/pm2.h"
#include "proc/proc.h"
#include "servicefiles/servicefiles.h"

namespace zun::cliapp {

namespace {

// Everything `service add` is told on its command line.
struct AddRequest {
  std::string domain;
  std::string service;
  const flags* f;
};

// What an add has settled before it writes anything.
struct AddPlan {
  std::string type;
  std::string phpVersion;
  std::string host;
  int port = 0;
  std::string entry;
  std::string dir;
  // The record an earlier add that did not finish made; that add is
  // finished rather than begun again.
  std::optional<domainmodel::Service> recorded;
  bool resuming = false;
};

Error leftByAnotherAdd(ServiceModule& app, const std::string& d, const std::string& s, const UnfinishedAdd& earlier) {
  return app.errf("%s/%s is left from an add that did not finish, with other settings; finish that add with: %s "
                  "(or clear it with: %s)",
                  d, s, ServiceRuntimeModule(app).finishAddCommand(d, s, earlier), ServiceRuntimeModule(app).clearServiceCommand(d, s));
}

// The checks of an add, none of which writes: the type, the runtime, what
// already exists of the service, the port and the entry point.
Result<AddPlan> planAdd(ServiceModule& app, const AddRequest& r) {
  const std::string& d = r.domain;
  const std::string& s = r.service;
  if (auto err = domainmodel::RequireNewSlug(d)) return Fail(err);
  if (auto err = domainmodel::RequireNewSlug(s)) return Fail(err);
  AddPlan plan;
  plan.type = r.f->Get("service-type", "");
  if (plan.type.empty()) plan.type = domainmodel::AllTemplates[0];
  const std::string& type = plan.type;
  if (!domainmodel::IsValidTemplate(type)) return Fail(app.errf("unknown service type: %s", type));
  if (auto err = ServiceRuntimeModule(app).requireTemplateRuntime(type)) return Fail(err);
  // Refused before anything is made: a typo here would otherwise leave a
  // folder that blocks the corrected command.
  plan.host = r.f->Get("host", "");
  if (!plan.host.empty()) {
    if (auto err = domainmodel::ValidateDomainName(plan.host)) return Fail(err);
  }
  if (domainmodel::TemplateRequiresPHP(type)) {
    auto v = ServiceRuntimeModule(app).resolvePHPVersion(r.f->Get("php-version", ""), r.f->Has("no-php-pool"));
    if (!v) return Fail(v.error());
    plan.phpVersion = *v;
  }

  auto services = app.Store.LoadServices(d);
  if (!services) return Fail(services.error());
  if (const auto* found = services->FindService(s)) plan.recorded = *found;
  plan.dir = app.Store.ServiceDir(d, s);
  auto earlier = ServiceRuntimeModule(app).findUnfinishedAdd(d, s);
  plan.resuming = earlier.has_value();
  if (!earlier) {
    if (plan.recorded) return Fail(app.errf("service already exists: %s/%s", d, s));
    if (osutil::Stat(plan.dir)) return Fail(app.errf("service folder already exists: %s", plan.dir));
  } else {
    UnfinishedAdd was = *earlier;
    if (was.type.empty() && plan.recorded) was = {plan.recorded->Type, plan.recorded->PHPVersion};
    bool sameKind = was.type.empty() || (was.type == type && was.phpVersion == plan.phpVersion);
    if (!sameKind || (plan.recorded && plan.recorded->Type != type)) return Fail(leftByAnotherAdd(app, d, s, was));
  }
  UnfinishedAdd asked{type, plan.phpVersion};

  if (domainmodel::TemplateRequiresPort(type)) {
    std::string value = r.f->Get("port", "");
    std::optional<int> given;
    if (!value.empty()) {
      auto p = parsePortFlag(value);
      if (!p) return Fail(p.error());
      given = *p;
    }
    if (plan.recorded) {
      plan.port = domainmodel::ServicePort(*plan.recorded);
      if (given && *given != plan.port) return Fail(leftByAnotherAdd(app, d, s, asked));
    } else if (given) {
      auto owners = app.Store.ServicesWithPort(*given);
      if (!owners) return Fail(owners.error());
      for (const auto& owner : *owners) {
        if (owner == d + "/" + s) continue;
        return Fail(app.errf("port %d is already recorded for %s; choose another --port", *given, owner));
      }
      plan.port = *given;
    } else {
      auto p = ServiceRuntimeModule(app).findNextPort(3000);
      if (!p) return Fail(p.error());
      plan.port = *p;
    }
  }
  plan.entry = r.f->Get("entry", "");
  if (!plan.entry.empty()) {
    if (auto err = checkEntryPoint(plan.entry)) return Fail(err);
  }
  if (plan.recorded) {
    if (!plan.entry.empty() && plan.entry != plan.recorded->EntryPoint) return Fail(leftByAnotherAdd(app, d, s, asked));
    plan.entry = plan.recorded->EntryPoint;
  } else if (plan.entry.empty()) {
    plan.entry = domainmodel::DefaultEntryPoint(type);
  }
  return plan;
}

// The folder, the record, the process manager's entry and the pool; each
// step takes what an unfinished add already made.
Error makeService(ServiceModule& app, const std::string& d, const std::string& s, const AddPlan& plan) {
  const std::string& type = plan.type;
  if (auto err = servicefiles::Create(plan.dir, s, portOrDefault(plan.port), type)) return err;
  if (domainmodel::TemplateRequiresGo(type)) {
    app.info("Building Go binary...");
    if (auto err = ServiceRuntimeModule(app).buildGoService(plan.dir, plan.entry)) return err;
  }
  if (!plan.recorded) {
    if (auto err = app.Store.AddService(d, s, plan.host, plan.port, type, plan.entry)) return err;
  } else if (!plan.host.empty()) {
    if (auto err = app.Store.AddHostToService(d, s, plan.host)) return err;
  }
  std::string manager = domainmodel::ProcessProviderFor(type);
  if (manager == "pm2") {
    if (auto err = pm2::WriteEcosystem(app.Store, d)) return err;
  } else if (manager == "systemd") {
    if (auto err = systemd::WriteUnit(ServiceRuntimeModule(app).systemdUnitFor(d, s, type, plan.entry))) return err;
  }
  if (!plan.phpVersion.empty()) {
    if (auto err = PHPPoolModule(app).setupPHPPool(d, s, plan.phpVersion)) return err;
  }
  return {};
}

Error serviceAdd(ServiceModule& app, const AddRequest& r) {
  const std::string& d = r.domain;
  const std::string& s = r.service;
  auto planned = planAdd(app, r);
  if (!planned) return planned.error();
  const AddPlan& plan = *planned;
  const std::string& type = plan.type;

  if (auto err = app.Store.MakeDomainFiles(d)) return err;
  // Marked before the folder is made: whatever a killed or failed add
  // leaves, the next add of the same service finishes.
  if (!plan.resuming) {
    if (auto err = ServiceRuntimeModule(app).markUnfinishedAdd(d, s, {type, plan.phpVersion})) return err;
  }
  if (auto err = makeService(app, d, s, plan)) {
    app.info("%s/%s is not fully added: run the same command again to finish it, or clear it with: %s", d, s,
             ServiceRuntimeModule(app).clearServiceCommand(d, s));
    return err;
  }
  auto finished = [&] {
    if (auto err = ServiceRuntimeModule(app).clearUnfinishedAdd(d, s)) app.warn("%s", err);
  };

  // A site the web server's workers cannot open is no ready service: the
  // command fails, naming the folder that stops them and the fix; what it
  // made stays, and needs nothing more once they may. Within create, which
  // names them at its end, it only says no ready line.
  bool reachable = true;
  if (auto provider = app.Provider()) {
    if (auto err = HostModule(app).documentRootOutOfReach(*provider, d, s, strfmt::Sprintf("%s/%s is added", d, s))) {
      if (!app.deferReachCheck) {
        finished();
        return err;
      }
      reachable = false;
    }
  }
  if (reachable && domainmodel::TemplateRequiresPort(type)) {
    app.ok("Service ready: %s/%s (%s, port %d)", d, s, type, plan.port);
  } else if (reachable && !plan.phpVersion.empty()) {
    app.ok("Service ready: %s/%s (%s, PHP %s pool)", d, s, type, plan.phpVersion);
  } else if (reachable) {
    app.ok("Service ready: %s/%s (%s)", d, s, type);
  }

  std::string manager = domainmodel::ProcessProviderFor(type);
  if (manager.empty()) {
    finished();
    return {};
  }
  if (r.f->Has("no-start")) {
    finished();
    app.info("Service not started (--no-start). Run: zun service start %s/%s", d, s);
    return {};
  }
  // A run killed while it starts the process is finished by the next add.
  Error started = ServiceRuntimeModule(app).startWrittenProcess(d, s, manager);
  finished();
  if (started) {
    app.warn("service created but failed to start: %s", started);
    app.info("Run manually once fixed: zun service start %s/%s", d, s);
    // The service exists, but it is not what the command promised.
    return app.errf("%s/%s was created but is not running", d, s);
  }
  app.ok("Service started: %s/%s", d, s);
  return {};
}

// Removes the service's pm2 process; false when one may be left.
bool deletePM2Process(ServiceModule& app, const std::string& name) {
  if (!commandExists("pm2")) {
    // Whether it runs cannot be asked; once the service's record is gone,
    // clean finds the process an orphan.
    app.warn("pm2 process %s was not deleted: pm2 is not on the search path (once it is, run: zun clean)", name);
    return false;
  }
  if (!rootstep::IsRoot()) {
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

// A removal whose pm2 deletion failed has dropped the record all the same,
// so a second removal knows no type: pm2 is asked for the process under the
// service's name (only where zun's pm2 home exists, so that no daemon is
// started for a service pm2 never ran). False when one may be left.
bool deleteUnrecordedPM2Process(ServiceModule& app, const std::string& name) {
  if (rootstep::IsRoot() || !commandExists("pm2")) return true;
  auto home = pm2::Home();
  if (!home || !osutil::Stat(*home)) return true;
  auto list = pm2::List();
  if (!list || !list->count(name)) return true;
  return deletePM2Process(app, name);
}

// An add stopped after it wrote the service's pool and before it recorded
// it leaves a pool that no record names; its mark names the version. False
// when that pool is left.
bool removeUnrecordedPool(ServiceModule& app, const std::string& d, const std::string& s) {
  auto unfinished = ServiceRuntimeModule(app).findUnfinishedAdd(d, s);
  if (!unfinished || unfinished->phpVersion.empty()) return true;
  auto [version, found] = phpfpm::ResolveVersion(unfinished->phpVersion);
  if (!found || !osutil::Lstat(phpfpm::PoolFilePath(version, d, s))) return true;
  if (auto err = phpfpm::RemovePool(version, d, s, phpfpm::WorkspaceOf(app.Cfg.ZunHome))) {
    app.warn("could not remove php-fpm pool: %s", err);
    return false;
  }
  return true;
}

// The hosts a removal takes (none without --cascade), once it may go: a
// service that hosts still use is kept unless cascade says so, and the
// operator confirms by typing YES unless --yes was given.
Result<std::vector<std::string>> confirmServiceRemoval(ServiceModule& app, const std::string& d,
                                                       const std::string& s, const flags& f) {
  // A record that cannot be read hides the hosts still served from the
  // folder: nothing is removed on a guess.
  auto listed = app.Store.ListHostsForService(d, s);
  if (!listed) {
    return Fail(app.errf("cannot tell which hosts use %s/%s, so nothing was removed: %w", d, s, listed.error()));
  }
  std::vector<std::string> hosts = *listed;
  bool cascade = f.Has("cascade");
  if (!hosts.empty() && !cascade) {
    std::string text = "ERROR: service is still referenced by host(s):\n";
    for (const auto& h : hosts) text += strfmt::Sprintf("  - %s\n", h);
    text += strfmt::Sprintf("\nRemove host(s) first, or use cascade:\n  zun service remove %s/%s --cascade\n", d, s);
    app.Err->Write(text);
    return Fail(app.errf("service removal blocked by registered hosts"));
  }
  if (!f.Has("yes") && !f.Has("y")) {
    if (cascade && !hosts.empty()) {
      std::string text = strfmt::Sprintf("This will remove service %s/%s and related host(s):\n", d, s);
      for (const auto& h : hosts) text += strfmt::Sprintf("  - %s\n", h);
      app.Out->Write(text);
    }
    if (auto err = app.requireTyped(strfmt::Sprintf("Remove service %s/%s ? Type YES: ", d, s), "YES")) {
      return Fail(err);
    }
  }
  return hosts;
}

// Each host goes as `host remove` takes it; the server reloads once, and
// only when files were there (hosts recorded without files, an add's
// --host, say, leave it as it is). False when something is left.
bool removeServiceHosts(ServiceModule& app, const std::vector<std::string>& hosts) {
  bool complete = true;
  auto provider = app.Provider();
  if (!provider) {
    app.warn("host files were not removed: %s", provider.error());
    complete = false;
  }
  proc::HoldTermination hold;
  bool filesFound = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> alsoServed;
  // One question names every file of every host that goes; another
  // workspace's files and hand-written ones stay, named.
  if (provider) {
    std::vector<std::string> all, leftAlone;
    for (const auto& h : hosts) {
      auto files = provider->OwnHostFiles(h, false, &leftAlone);
      auto copies = provider->OwnCopyFolders(h, &leftAlone);
      all.insert(all.end(), files.begin(), files.end());
      all.insert(all.end(), copies.begin(), copies.end());
    }
    for (const auto& line : leftAlone) app.warn("%s", line);
    if (auto err = provider->ConfirmRemoval(all)) {
      app.warn("host files were not removed: %s", err);
      provider = Fail(err);
      complete = false;
    }
  }
  for (const auto& h : hosts) {
    bool removed = static_cast<bool>(provider);
    if (provider) {
      std::vector<std::string> names;
      bool found = false;
      if (auto err = HostModule(app).removeHostFromServer(*provider, h, &names, &found)) {
        app.warn("could not remove the host files of %s: %s", h, err);
        removed = false;
      }
      filesFound = filesFound || found;
      alsoServed.emplace_back(h, std::move(names));
    }
    // The record last: a run stopped before it still finds the host,
    // and the same command finishes what is left of it.
    removed = HostModule(app).removeHostFromWorkspace(h) && removed;
    if (removed) app.ok("Host removed: %s", h);
    complete = complete && removed;
  }
  if (provider && filesFound) {
    if (auto err = provider->Reload()) {
      app.warn("%s reload failed: %s", provider->Name, err);
      complete = false;
    }
  }
  // Names the removed files served that are no host of this service.
  if (provider) {
    for (auto& [h, names] : alsoServed) {
      std::erase_if(names, [&](const std::string& n) {
        return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& x) { return strfmt::EqualFold(x, n); });
      });
      HostModule(app).warnNamesLeftUnserved(*provider, h, names);
    }
  }
  return complete;
}

// The service's pool and process, under the manager its type has (or pm2's
// process of an unrecorded one); false when something is left.
bool removeServiceProcess(ServiceModule& app, const std::string& d, const std::string& s) {
  bool complete = true;
  bool recordedService = app.Store.ServiceExists(d, s);
  std::string type = app.Store.GetServiceType(d, s);
  if (domainmodel::TemplateRequiresPHP(type)) {
    bool recorded = !app.Store.GetServicePHPVersion(d, s).empty();
    if (!PHPPoolModule(app).teardownPHPPool(d, s)) complete = false;
    if (!recorded && !removeUnrecordedPool(app, d, s)) complete = false;
  }
  std::string manager = domainmodel::ProcessProviderFor(type);
  if (manager == "pm2") {
    if (!deletePM2Process(app, pm2::Name(d, s))) complete = false;
  } else if (manager == "systemd") {
    if (auto err = systemd::RemoveUnit(d, s)) {
      app.warn("could not remove systemd unit: %s", err);
      complete = false;
    }
  } else if (!recordedService && !deleteUnrecordedPM2Process(app, pm2::Name(d, s))) {
    complete = false;
  }
  return complete;
}

// The service's folder, its record and the domain's pm2 ecosystem file;
// false when something is left.
bool removeServiceFiles(ServiceModule& app, const std::string& d, const std::string& s) {
  bool complete = true;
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
  return complete;
}

// The marks of an add or create that did not finish; false when one is
// left.
bool clearServiceMarks(ServiceModule& app, const std::string& d, const std::string& s) {
  bool complete = true;
  if (auto err = ServiceRuntimeModule(app).clearUnfinishedAdd(d, s)) {
    app.warn("%s", err);
    complete = false;
  }
  if (auto err = osutil::Remove(CreateModule(app).unfinishedCreateMarker(d, s)); err && !errors::IsNotExist(err)) {
    app.warn("%s", err);
    complete = false;
  }
  return complete;
}

Error serviceRemove(ServiceModule& app, const std::string& d, const std::string& s, const flags& f) {
  auto hosts = confirmServiceRemoval(app, d, s, f);
  if (!hosts) return hosts.error();
  // Every step is tried; each that fails is named, and the command fails
  // when something of the service is left.
  bool complete = true;
  if (f.Has("cascade") && !hosts->empty()) complete = removeServiceHosts(app, *hosts);
  complete = removeServiceProcess(app, d, s) && complete;
  complete = removeServiceFiles(app, d, s) && complete;
  // The mark of an add that did not finish goes last, so that a removal
  // that fails leaves a service the add can still finish.
  if (complete) complete = clearServiceMarks(app, d, s);
  if (!complete) return app.errf("service %s/%s was not fully removed; see the warnings above", d, s);
  app.ok("Service removed: %s/%s", d, s);
  return {};
}

// A recorded service's type and the process manager that type has.
struct RecordedProcess {
  std::string type;
  std::string manager;
};

Result<RecordedProcess> processOf(ServiceModule& app, const std::string& d, const std::string& s) {
  if (auto err = ServiceRuntimeModule(app).requireServiceExists(d, s)) return Fail(err);
  std::string type = app.Store.GetServiceType(d, s);
  return RecordedProcess{type, domainmodel::ProcessProviderFor(type)};
}

Error serviceStart(ServiceModule& app, const std::string& d, const std::string& s) {
  auto p = processOf(app, d, s);
  if (!p) return p.error();
  const auto& [type, manager] = *p;
  if (manager.empty()) {
    app.ok("%s service is served by host provider; no process to start: %s/%s", type, d, s);
    return {};
  }
  if (auto err = ServiceRuntimeModule(app).requireTemplateRuntime(type)) return err;
  if (manager == "pm2") {
    if (auto err = pm2::WriteEcosystem(app.Store, d)) return err;
  } else if (manager == "systemd") {
    std::string entry = app.Store.GetServiceEntryPoint(d, s);
    if (auto err = systemd::WriteUnit(ServiceRuntimeModule(app).systemdUnitFor(d, s, type, entry))) return err;
  }
  return ServiceRuntimeModule(app).startWrittenProcess(d, s, manager);
}

Error serviceStop(ServiceModule& app, const std::string& d, const std::string& s) {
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

Error serviceRestart(ServiceModule& app, const std::string& d, const std::string& s) {
  auto p = processOf(app, d, s);
  if (!p) return p.error();
  const auto& [type, manager] = *p;
  if (manager.empty()) {
    app.ok("%s service is served by host provider; reload host instead.", type);
    return {};
  }
  if (auto err = ServiceRuntimeModule(app).requireTemplateRuntime(type)) return err;
  if (manager == "pm2") {
    // From zun's ecosystem file: pm2 keeps the environment of a process's
    // last start (one made outside zun, with another PORT) unless the
    // restart names where the environment comes from.
    std::string ecosystem = pm2::EcosystemPath(app.Store.DomainDir(d));
    if (!osutil::Lstat(ecosystem)) {
      if (auto err = pm2::WriteEcosystem(app.Store, d)) return err;
    }
    if (auto err = pm2::Run({"restart", ecosystem, "--only", pm2::Name(d, s)})) return err;
    if (auto err = pm2::Save()) return err;
    if (auto err = ServiceRuntimeModule(app).awaitPM2Start(d, s)) return err;
    resetPM2Counters(d, s);
    return {};
  }
  if (manager == "systemd") return systemd::Restart(d, s);
  return {};
}

Error serviceLogs(ServiceModule& app, const std::string& d, const std::string& s, const flags& f) {
  auto p = processOf(app, d, s);
  if (!p) return p.error();
  const auto& [type, manager] = *p;
  std::string lines = f.Get("lines", "100");
  // --no-follow: the last lines, then the command ends.
  bool follow = !f.Has("no-follow");
  if (manager == "pm2") {
    std::vector<std::string> args = {"logs", pm2::Name(d, s), "--lines", lines};
    if (!follow) args.push_back("--nostream");
    return pm2::Run(args);
  }
  if (manager == "systemd") return systemd::Logs(d, s, lines, follow);
  app.ok("%s service is served by host provider; no process logs. Use: zun host logs <host>", type);
  return {};
}

}  // namespace

Error ServiceModule::cmdService(const Words& words) {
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
    if (auto err = ServiceRuntimeModule(*this).requireServiceExists(d, s)) return err;
    return PHPPoolModule(*this).cmdServiceReload(d, s);
  }
  if (action == "chown") return cmdServiceChown(d, s, rest);
  usage();
  return errf("unknown service action: %s", action);
}

}  // namespace zun::cliapp

namespace zun::cliapp::servicecmd {
Verdict Run(Context& ctx, const Words& words, bool) { return {false, ServiceModule(ctx).cmdService(words)}; }
}  // namespace zun::cliapp::servicecmd
