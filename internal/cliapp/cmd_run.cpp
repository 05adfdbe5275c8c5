// zun run: brings every enabled service up. The web server is started when
// it is installed and stopped, pm2 is checked when a service needs it, the
// PHP-FPM of the services' pools is started, and each service that is not
// running is started. A service that fails is reported and the others
// still run. pm2's start at boot is offered last, as it is optional.
#include <algorithm>

#include "app.h"
#include "cliapp/run.h"
#include "cliapp/run_internal.h"
#include "domainmodel/names.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "phpfpm/phpfpm.h"
#include "pm2/pm2.h"
#include "proc/proc.h"

namespace zun::cliapp {

namespace {
// A registration file is a few hundred bytes.
constexpr size_t kMaxBootFile = 64 << 10;
}  // namespace

std::string currentUsername() {
  if (auto user = osutil::CurrentUser()) return user->name;
  return osutil::Getenv("USER");
}

bool bootFileResurrects(std::string_view text, const std::string& home) {
  // A systemd unit carries it as an environment line, a launchd file as
  // the string after the PM2_HOME key.
  for (const auto& raw : strfmt::Split(std::string(text), "\n")) {
    if (strfmt::TrimSpace(raw) == "Environment=PM2_HOME=" + home) return true;
  }
  const std::string key = "<key>PM2_HOME</key>";
  size_t at = text.find(key);
  if (at == std::string_view::npos) return false;
  auto rest = strfmt::TrimSpace(text.substr(at + key.size()));
  return rest.starts_with("<string>" + home + "</string>");
}

// pm2 registers itself with launchd on macOS and as a systemd unit named
// after the account on Linux. A file that resurrects another pm2 home
// (pm2's default one, say) brings back none of zun's processes, so it does
// not count.
bool pm2StartupRegistered() {
  auto home = pm2::Home();
  if (!home) return false;
  std::string user = currentUsername();
  std::vector<std::string> files = {
      strfmt::Sprintf("/Library/LaunchDaemons/pm2-%s.plist", user),
      strfmt::Sprintf("/Library/LaunchDaemons/pm2.%s.plist", user),
  };
  if (auto account = osutil::CurrentUser(); account && !account->home.empty()) {
    files.push_back(pathutil::Join({account->home, "Library/LaunchAgents", "pm2-" + user + ".plist"}));
    files.push_back(pathutil::Join({account->home, "Library/LaunchAgents", "pm2." + user + ".plist"}));
  }
  files.push_back(strfmt::Sprintf("/etc/systemd/system/pm2-%s.service", user));
  for (const auto& f : files) {
    if (!osutil::Lstat(f)) continue;
    auto text = osutil::ReadRegularFile(f, kMaxBootFile);
    // One that cannot be read is taken at its word.
    if (!text || bootFileResurrects(*text, *home)) return true;
  }
  return false;
}

std::string bootCommandForHome(const std::string& command, const std::string& home) {
  // pm2 prints its home-folder option last, and that option would make the
  // registration use <folder>/.pm2 whatever PM2_HOME says.
  std::string rest = command;
  if (size_t hp = rest.rfind(" --hp "); hp != std::string::npos) rest.resize(hp);
  if (rest.starts_with("env ")) rest = rest.substr(4);
  return "env PM2_HOME=" + shellQuote(home) + " " + rest;
}

std::string extractSudoCommand(std::string_view output) {
  for (const auto& raw : strfmt::Split(std::string(output), "\n")) {
    std::string line(strfmt::TrimSpace(raw));
    if (line.size() > 4 && line.starts_with("sudo ")) return line;
  }
  return "";
}

namespace {

// An init system's name as pm2 knows them ("systemd", "launchd",
// "rcd-openbsd").
bool initSystemWord(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

Result<Pm2BootStep> pm2BootCommand(const std::string& printed, const std::string& home, const std::string& user) {
  auto words = strfmt::Fields(printed);
  auto startup = std::find(words.begin(), words.end(), "startup");
  if (startup == words.end() || startup == words.begin() || startup + 1 == words.end() ||
      !initSystemWord(*(startup + 1))) {
    return Fail(Errorf("pm2 startup printed a command zun cannot read:\n%s", printed));
  }
  std::string platform = *(startup + 1);
  // pm2 names its own script and, on its search path, node's folder.
  std::string script = *(startup - 1);
  if (!pathutil::IsAbs(script)) script = osutil::Which("pm2");
  std::string node = osutil::Which("node");
  constexpr std::string_view kNodeFolder = "PATH=$PATH:";
  for (auto it = words.begin(); it != startup; ++it) {
    if (it->starts_with(kNodeFolder)) node = pathutil::Join({it->substr(kNodeFolder.size()), "node"});
  }
  auto resolved = [](const std::string& path) {
    auto real = osutil::RealPath(path);
    return real ? *real : path;
  };
  script = resolved(script);
  node = resolved(node);
  std::string env = rootstep::RootProgram("env");
  for (const auto& program : {node, script}) {
    if (!rootstep::RootMayRun(program)) {
      return Fail(Errorf("registering pm2 at boot runs %s with root rights, and an account other than root can change "
                       "it, so zun does not run it; install node and pm2 where only root can change them (npm "
                       "install -g as root), or review this command and run it yourself:\n  sudo sh -c %q",
                       program.empty() ? std::string("node") : program, bootCommandForHome(printed, home)));
    }
  }
  if (env.empty()) return Fail(Errorf("env not found where only root can change it"));
  std::string path = rootstep::RootSearchPath();
  std::string nodeFolder = pathutil::Dir(node);
  auto folders = strfmt::Split(path, ":");
  if (std::find(folders.begin(), folders.end(), nodeFolder) == folders.end()) {
    path = nodeFolder + (path.empty() ? "" : ":" + path);
  }
  return Pm2BootStep{env, {"PM2_HOME=" + home, "PATH=" + path, node, script, "startup", platform, "-u", user}};
}

Error RunModule::registerPM2Startup(bool* declinedNow) {
  auto [output, runErr] = pm2::RunCapture({"startup"});
  std::string line = extractSudoCommand(output);
  if (line.empty()) {
    if (runErr) return errf("pm2 startup did not print a startup command (%w):\n%s", runErr, output);
    return errf("pm2 startup did not print a startup command:\n%s", output);
  }
  std::string command(strfmt::TrimSpace(line.substr(5)));
  if (command.empty()) return errf("empty pm2 startup command");
  // pm2 names the account's default pm2 home in the command it prints,
  // not the one zun runs its processes under.
  auto home = pm2::Home();
  if (!home) return home.error();
  // Not the command as printed: it runs the node and pm2 of the
  // operator's search path as root, with the operator's folders on root's.
  auto step = pm2BootCommand(command, *home, currentUsername());
  if (!step) return step.error();
  std::vector<std::string> words = {step->program};
  words.insert(words.end(), step->args.begin(), step->args.end());
  for (auto& w : words) w = shellWord(w);
  std::string shown = strfmt::Join(words, " ");
  info("Registering pm2 as a boot service so it survives reboots. This will run:");
  Out->Write(strfmt::Sprintf("  sudo %s\n", shown));
  // Its own question: a yes the run gave a needed step does not cover an
  // optional one.
  int answered = consentAnswers;
  if (auto err = rootstep::ConfirmElevationAnew("run '" + strfmt::EscapeControls(shown) + "'")) {
    if (declinedNow) *declinedNow = consentAnswers > answered;
    return err;
  }
  auto cmd = rootstep::SudoCommand(step->program, step->args);
  if (!cmd) return cmd.error();
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  if (auto err = proc::Run(*cmd).err) return errf("pm2 startup registration failed: %w", err);
  ok("pm2 boot startup registered");
  return pm2::Save();
}

Error RunModule::ensurePM2Runtime() {
  // As root neither the daemon nor the boot registration is started.
  if (auto err = pm2::RefuseRoot()) return err;
  if (!commandExists("pm2")) return errf("pm2 not installed");
  // Asking pm2 anything starts its daemon when none answers.
  bool wasRunning = pm2::DaemonRunning();
  if (auto list = pm2::List(); !list) return errf("pm2 daemon unreachable: %w", list.error());
  ok(wasRunning ? "pm2 daemon running" : "pm2 daemon started");
  return {};
}

std::string RunModule::pm2BootDeclinedMark() const {
  return pathutil::Join({Cfg.Configs, "pm2-boot-startup.declined"});
}

void RunModule::offerPM2BootRegistration() {
  if (!offersPM2BootRegistration() || pm2StartupRegistered()) return;
  const std::string mark = pm2BootDeclinedMark();
  if (osutil::Lstat(mark)) {
    info("pm2 is not registered to start at boot (declined earlier; zun run offers it again once %s is removed)",
         mark);
    return;
  }
  bool declinedNow = false;
  Error err = registerPM2Startup(&declinedNow);
  if (!err) return;
  warn("pm2 runtime: %s", err);
  if (!declinedNow) return;
  if (auto werr = osutil::WriteFileAtomic(mark, "zun run does not offer to register pm2 at boot while this file "
                                                "exists.\n",
                                          0644)) {
    warn("could not keep the answer (%s): the next run asks again", werr);
    return;
  }
  info("zun run will not ask again; to be asked, remove %s", mark);
}

void RunModule::startPHPFPMVersions(const std::vector<domainmodel::ServiceRef>& enabled) {
  std::vector<std::string> versions;
  for (const auto& ref : enabled) {
    const std::string& v = ref.Service.PHPVersion;
    if (!domainmodel::TemplateRequiresPHP(ref.Service.Type) || v.empty()) continue;
    if (std::find(versions.begin(), versions.end(), v) == versions.end()) versions.push_back(v);
  }
  for (const auto& number : versions) {
    auto [version, found] = phpfpm::ResolveVersion(number);
    // Each service of a version no longer there fails on its own line.
    if (!found || phpfpm::IsRunning(version)) continue;
    if (auto err = phpfpm::Start(version)) {
      warn("could not start php-fpm %s: %s", number, err);
    } else {
      ok("php-fpm %s started", number);
    }
  }
}

Error RunModule::ensurePHPPoolRunning(const std::string& domain, const std::string& service,
                                      const std::string& phpVersion) {
  auto [version, found] = phpfpm::ResolveVersion(phpVersion);
  if (!found) return errf("PHP %s is no longer detected on this host (run: zun doctor)", phpVersion);
  if (!phpfpm::IsRunning(version)) {
    if (auto err = phpfpm::Start(version)) return errf("starting php-fpm %s: %w", phpVersion, err);
  }
  std::string pool = phpfpm::PoolFilePath(version, domain, service);
  if (!osutil::Stat(pool)) {
    // Only the pool is written again: removing the service would take its
    // folder, the operator's source, with it.
    return errf("pool config missing for %s/%s (%s); recreate it with: zun service reload %s/%s", domain, service, pool,
                domain, service);
  }
  return {};
}

Error RunModule::runService(const std::string& domain, const domainmodel::Service& service,
                            const ProcessRule& managerOf) {
  const std::string& s = service.Name;
  std::string manager = managerOf(service.Type);
  if (manager == "pm2" || manager == "systemd") {
    if (auto err = ServiceRuntimeModule(*this).requireTemplateRuntime(service.Type)) return err;
  }
  if (manager == "pm2") {
    if (auto err = pm2::RefuseRoot()) return err;
    std::string name = pm2::Name(domain, s);
    if (auto list = pm2::List()) {
      // Online is pm2's word for a process it launched, also one that
      // throws at start and is launched again: it counts as running by the
      // start's rule (up past the settle time, listening on its port).
      if (auto it = list->find(name); it != list->end() && it->second.Status == "online") {
        return ServiceRuntimeModule(*this).awaitPM2Start(domain, s);
      }
    }
    if (auto err = pm2::WriteEcosystem(Store, domain)) return err;
    return ServiceRuntimeModule(*this).startWrittenProcess(domain, s, "pm2");
  }
  if (manager == "systemd") {
    if (systemd::IsActive(domain, s)) return {};
    std::string entry = Store.GetServiceEntryPoint(domain, s);
    if (auto err = systemd::WriteUnit(ServiceRuntimeModule(*this).systemdUnitFor(domain, s, service.Type, entry))) return err;
    if (auto err = systemd::Enable(domain, s)) warn("systemd enable failed for %s/%s: %s", domain, s, err);
    return systemd::Start(domain, s);
  }
  if (!domainmodel::TemplateRequiresPHP(service.Type)) return {};
  if (!service.PHPVersion.empty()) return ensurePHPPoolRunning(domain, s, service.PHPVersion);
  if (auto unfinished = ServiceRuntimeModule(*this).findUnfinishedAdd(domain, s); unfinished && !unfinished->phpVersion.empty()) {
    return errf("its php %s pool was never made; finish it: %s", unfinished->phpVersion,
                ServiceRuntimeModule(*this).finishAddCommand(domain, s, *unfinished));
  }
  return {};
}

Error RunModule::cmdRun(const Words&) { return runEnabledServices(domainmodel::ProcessProviderFor); }

std::string RunModule::startWebServer(std::string* why) {
  // A web server that stays down serves none of the services: it fails
  // the run and counts as one failed unit in the summary.
  auto provider = Provider();
  if (!provider) {
    warn("host provider unavailable: %s", provider.error());
    return "";
  }
  if (!provider->Binary().found) return "";
  if (provider->IsRunning()) {
    ok("%s already running", provider->Name);
    return "";
  }
  if (auto err = provider->Start()) {
    warn("could not start %s: %s", provider->Name, err);
    // Its configuration test says why (a start names it only in its own
    // output, if at all).
    auto verdict = runConfigTest(*provider);
    if (verdict.verdict == "broken") {
      warn("%s configuration test fails:\n%s", provider->Name, strfmt::Join(verdict.lines, "\n"));
      *why = verdict.lines.front();
    } else if (verdict.verdict == "stuck") {
      warn("%s configuration test: %s", provider->Name, verdict.stuck);
      *why = verdict.stuck;
    }
    return provider->Name;
  }
  ok("%s started", provider->Name);
  return "";
}

void RunModule::runEach(const std::vector<domainmodel::ServiceRef>& enabled, const ProcessRule& managerOf,
                        int* running, int* failed) {
  bool color = colorEnabled();
  Out->Write("\n");
  for (const auto& ref : enabled) {
    std::string target = ref.Domain + "/" + ref.Service.Name;
    if (auto err = runService(ref.Domain, ref.Service, managerOf)) {
      ++*failed;
      Out->Write(strfmt::Sprintf("  %s %s: %s\n", tag(color, color::Red, "●", "[fail]"), target,
                                 strfmt::EscapeControls(err.Message())));
    } else {
      ++*running;
      Out->Write(strfmt::Sprintf("  %s %s\n", tag(color, color::Green, "●", "[ok]"), target));
    }
  }
  Out->Write("\n");
}

Error RunModule::runEnabledServices(const ProcessRule& managerOf) {
  auto services = Store.ListAllServices();
  if (!services) return services.error();
  std::vector<domainmodel::ServiceRef> enabled;
  for (auto& ref : *services) {
    if (ref.Service.Enabled) enabled.push_back(std::move(ref));
  }
  if (enabled.empty()) {
    Out->Write("No enabled services found.\n");
    return {};
  }
  Out->Write("zun run\n-------\n");

  std::string serverWhy;
  std::string serverDown = startWebServer(&serverWhy);

  bool needsPM2 = false;
  for (const auto& ref : enabled) needsPM2 = needsPM2 || managerOf(ref.Service.Type) == "pm2";
  bool pm2Up = false;
  if (needsPM2) {
    if (auto err = ensurePM2Runtime()) {
      warn("pm2 runtime: %s", err);
    } else {
      pm2Up = true;
    }
  }
  startPHPFPMVersions(enabled);

  int running = 0;
  int failed = 0;
  runEach(enabled, managerOf, &running, &failed);
  int total = static_cast<int>(enabled.size());
  if (!serverDown.empty()) {
    ++failed;
    ++total;
  }
  info("%d/%d services running (%d failed)", running, total, failed);
  // Only now: what the operator answers here never stops a needed step.
  if (pm2Up) offerPM2BootRegistration();
  if (!serverDown.empty() && !serverWhy.empty()) {
    return errf("the web server (%s) is not running: its configuration test fails: %s", serverDown, serverWhy);
  }
  if (!serverDown.empty()) return errf("the web server (%s) is not running", serverDown);
  // A run that leaves an enabled service down has not done its work.
  if (failed > 0) return errf("%d of %d enabled services are not running", failed, total);
  return {};
}

}  // namespace zun::cliapp

namespace zun::cliapp::runcmd {
Verdict Run(Context& ctx, const Words& words, bool) { return {false, RunModule(ctx).cmdRun(words)}; }
}  // namespace zun::cliapp::runcmd
