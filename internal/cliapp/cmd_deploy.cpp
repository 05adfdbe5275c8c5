// deploy: brings one service up to date from its git repository. Installs
// and builds run only when the pull changed what calls for them (or always
// with --force); then the service's own PHP-FPM pool is re-rendered and its
// process restarted, or the web server reloaded.
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <thread>

#include "app.h"
#include "cliapp/deploy.h"
#include "cliapp/deploy_internal.h"
#include "cliapp/source_internal.h"
#include "domainmodel/names.h"
#include "jsonio/jsonio.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "pm2/pm2.h"
#include "proc/proc.h"

namespace zun::cliapp {

namespace {

// A package.json larger than this is no manifest anyone wrote; reading it
// whole (or a link to an endless device) is refused and counts as having no
// build script.
constexpr size_t kMaxPackageJSON = 4 << 20;

// How long a restarted pm2 process must stay up, without pm2 restarting it,
// to count as healthy: an app that crashes while starting is restarted by
// pm2 at once and would otherwise pass for running.
constexpr std::chrono::seconds kPM2Settle{2};

bool pathExists(const std::string& path) { return osutil::Lstat(path).has_value(); }

// The paths a diff between the two revisions touches; none when either is
// unknown or git fails.
std::vector<std::string> changedPaths(const std::string& dir, const std::string& before, const std::string& after) {
  if (before.empty() || after.empty()) return {};
  auto [text, err] = gitOutput(dir, {"diff", "--name-only", before, after});
  if (text.empty()) return {};
  return strfmt::Split(text, "\n");
}

bool listsAny(const std::vector<std::string>& paths, std::initializer_list<const char*> names) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return p == n; });
  });
}

std::string revision(const std::string& dir) {
  auto [text, err] = gitOutput(dir, {"rev-parse", "HEAD"});
  return err ? "" : text;
}

// The process as pm2 lists it, when it is there and online.
std::optional<pm2::ProcessInfo> onlineProcess(const std::string& name) {
  auto list = pm2::List();
  if (!list) return std::nullopt;
  auto it = list->find(name);
  if (it == list->end() || it->second.Status != "online") return std::nullopt;
  return it->second;
}

Error pm2HealthCheck(const std::string& name) {
  Error failed = Errorf("PM2 health check failed: %s", name);
  if (pm2::RunCapture({"describe", name}).second) return failed;
  auto first = onlineProcess(name);
  if (!first) return failed;
  std::this_thread::sleep_for(kPM2Settle);
  auto settled = onlineProcess(name);
  if (!settled || settled->Restarts != first->Restarts || settled->PID != first->PID) return failed;
  return {};
}

}  // namespace

Error runInFolder(const std::string& dir, const std::string& program, const Words& args) {
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.dir = dir;
  cmd.in = proc::Input::Null;
  cmd.out = proc::Output::Inherit;
  cmd.err = proc::Output::Inherit;
  return proc::Run(cmd).err;
}

bool hasBuildScript(const std::string& dir) {
  auto text = osutil::ReadRegularFile(pathutil::Join({dir, "package.json"}), kMaxPackageJSON);
  if (!text) return false;
  auto doc = jsonio::Parse(*text);
  if (!doc || !(doc->is_object() || doc->is_null())) return false;
  const jsonio::Value* scripts = jsonio::Member(*doc, "scripts");
  if (!scripts || scripts->is_null()) return false;
  if (!scripts->is_object()) return false;
  bool build = false;
  for (const auto& [key, value] : scripts->items()) {
    if (!value.is_string() && !value.is_null()) return false;  // not a record of texts
    if (key == "build") build = true;
  }
  return build;
}

Error DeployModule::deployRestart(const std::string& domain, const std::string& service,
                                  const std::string& serviceType, const std::string& manager, bool noRestart) {
  if (noRestart || manager.empty()) {
    info("%s service deployed. Reloading host provider.", serviceType);
    auto provider = Provider();
    if (!provider) return provider.error();
    return provider->Reload();
  }
  if (manager == "pm2") {
    if (auto err = pm2::WriteEcosystem(Store, domain)) return err;
    std::string name = pm2::Name(domain, service);
    if (pm2::RunCapture({"describe", name}).second) {
      // Not known to pm2 yet (a first deploy after a clone).
      if (auto err = pm2::Run({"start", pm2::EcosystemPath(Store.DomainDir(domain)), "--only", name})) return err;
    } else if (auto err = pm2::Run({"restart", name})) {
      return err;
    }
    (void)pm2::Save();  // the process runs; only the boot list is stale
    return pm2HealthCheck(name);
  }
  if (manager == "systemd") {
    std::string entry = Store.GetServiceEntryPoint(domain, service);
    auto unit = ServiceRuntimeModule(*this).systemdUnitFor(domain, service, serviceType, entry);
    if (auto err = systemd::WriteUnit(unit)) return err;
    if (auto err = systemd::Restart(domain, service)) return err;
    if (!systemd::IsActive(domain, service)) {
      return errf("systemd health check failed: %s", systemd::Name(domain, service));
    }
    return {};
  }
  return errf("unknown process manager: %s", manager);
}

Result<std::string> DeployModule::deployTarget(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  auto resolved = Store.ResolveHost(word);
  if (!resolved) return Fail(resolved.error());
  if (resolved->empty()) return Fail(errf("host not found in services.config.json: %s", word));
  return *resolved;
}

Error DeployModule::installAndBuild(const std::string& domain, const std::string& service, const std::string& type,
                                    const std::string& before, const std::string& after, bool force) {
  std::string dir = Store.ServiceDir(domain, service);
  bool changed = before != after;
  bool rebuild = changed || force;
  if (pathExists(pathutil::Join({dir, "package.json"}))) {
    bool install = force || (changed && listsAny(changedPaths(dir, before, after),
                                                 {"package.json", "package-lock.json", "npm-shrinkwrap.json"}));
    if (install) {
      bool locked = pathExists(pathutil::Join({dir, "package-lock.json"})) ||
                    pathExists(pathutil::Join({dir, "npm-shrinkwrap.json"}));
      if (auto err = runInFolder(dir, "npm", {locked ? "ci" : "install"})) return err;
    }
    if (rebuild && hasBuildScript(dir)) {
      if (auto err = runInFolder(dir, "npm", {"run", "build"})) return err;
    }
  }
  if (rebuild && pathExists(pathutil::Join({dir, "requirements.txt"}))) {
    if (force || listsAny(changedPaths(dir, before, after), {"requirements.txt"})) {
      if (auto err = runInFolder(dir, pythonBinary(), {"-m", "pip", "install", "-r", "requirements.txt"})) return err;
    }
  }
  if (rebuild && domainmodel::TemplateRequiresGo(type)) {
    info("Building Go binary...");
    if (auto err = ServiceRuntimeModule(*this).buildGoService(dir, Store.GetServiceEntryPoint(domain, service))) {
      return err;
    }
  }
  return {};
}

Error DeployModule::cmdDeploy(const Words& words) {
  if (words.empty()) {
    usage();
    return errf("deploy target required");
  }
  auto resolved = deployTarget(words[0]);
  if (!resolved) return resolved.error();
  const std::string& target = *resolved;
  auto t = domainmodel::ParseTarget(target);
  if (!t) return t.error();
  // A domain folder is no service: it has no process, and installing or
  // building there would act on every service below it.
  if (t->Service.empty()) return errf("zun deploy requires <domain>/<service> or a host, not a bare domain");
  const std::string& domain = t->Domain;
  const std::string& service = t->Service;
  flags f = parseFlags(Words(words.begin() + 1, words.end()));
  bool pullOnly = f.Has("pull-only"), noPull = f.Has("no-pull"), noRestart = f.Has("no-restart");
  bool force = f.Has("force"), stash = f.Has("stash");

  std::string dir = Store.ServiceDir(domain, service);
  if (!pathExists(pathutil::Join({dir, ".git"}))) return errf("not a git repository: %s", dir);

  std::string type = Store.GetServiceType(domain, service);
  std::string manager = domainmodel::ProcessProviderFor(type);
  if (auto err = ServiceRuntimeModule(*this).requireTemplateRuntime(type)) return err;
  if (auto err = PHPPoolModule(*this).checkPHPSettings(domain, service)) return err;
  // pm2 refuses root at the restart; finding that out only after the pull,
  // installs and builds ran as root would leave root-owned files in the
  // operator's tree.
  if (!pullOnly && !noRestart && manager == "pm2") {
    if (auto err = pm2::RefuseRoot()) return err;
  }

  std::string before = revision(dir);
  if (!noPull) {
    if (auto err = gitPull(dir, target, stash)) return err;
  }
  std::string after = revision(dir);
  if (pullOnly) {
    ok("Pull only completed");
    return {};
  }
  if (auto err = installAndBuild(domain, service, type, before, after, force)) return err;

  PHPPoolModule(*this).reapplyPHPPoolAccess(domain, service);
  if (auto err = PHPPoolModule(*this).rewritePHPPoolAfterUpdate(domain, service)) return err;
  if (auto err = deployRestart(domain, service, type, manager, noRestart)) return err;
  ok("Deploy completed: %s", target);
  return {};
}

}  // namespace zun::cliapp

namespace zun::cliapp::deploycmd {
Verdict Run(Context& ctx, const Words& words, bool) { return {false, DeployModule(ctx).cmdDeploy(words)}; }
}  // namespace zun::cliapp::deploycmd
