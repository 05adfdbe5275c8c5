// The process check of a diagnosis: pm2, systemd or PHP-FPM, by the
// service's process manager; a static service has no process.
#include <chrono>
#include <thread>

#include "engine.h"
#include "platform.h"
#include "domainmodel/names.h"
#include "hostprovider/provider.h"
#include "pathutil/pathutil.h"
#include "phpfpm/platform.h"
#include "pm2/pm2.h"

namespace zun::diagnosis {

void Engine::diagProcess(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  std::string manager = domainmodel::ProcessProviderFor(svc.Type);
  if (manager == "pm2") {
    diagProcessPM2(d, domain, svc);
  } else if (manager == "systemd") {
    diagProcessSystemd(d, domain, svc);
  } else if (domainmodel::TemplateRequiresPHP(svc.Type)) {
    diagProcessPHP(d, domain, svc);
  } else {
    d.skip("process", "static -- served directly by the web server, no process");
  }
}

namespace {
// How long a stopped process is watched for pm2's next start of it.
constexpr std::chrono::milliseconds kCrashLoopLook{1500};
}  // namespace

std::string lastCrashLine(const std::string& errLog) {
  if (errLog.empty()) return "";
  auto lines = tailFileLines(errLog, 80);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = strfmt::TrimSpace(*it);
    // A stack's frames and the source excerpt above its message are not
    // the crash; its message line is.
    if (l.starts_with("at ") || l.empty()) continue;
    if (l.find("Error:") != std::string_view::npos || l.find("Error [") != std::string_view::npos ||
        l.starts_with("panic:")) {
      return std::string(l.substr(0, 300));
    }
  }
  return "";
}

std::optional<pm2::ProcessInfo> Engine::diedOnRequest(const diagnosis& d, const std::string& name,
                                                      const domainmodel::Service& svc, const pm2::ProcessInfo& before) {
  // Only a client that failed can have been what ended it; an app that
  // never gets to listen crashes at start, which the rows below tell.
  if (before.Status != "online" || svc.Port == 0 || !d.path || !d.path->failed()) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + kCrashLoopLook;
  for (;;) {
    auto now = pm2::ListRunning();
    if (!now) return std::nullopt;
    auto it = now->find(name);
    if (it == now->end()) return std::nullopt;
    const auto& p = it->second;
    bool again = p.Restarts > before.Restarts;
    if (again && p.Status == "online" && tcpListening(svc.Port)) return p;
    // Started once more and listening again is what tells; short of that,
    // pm2's next start (or the app's listen) is waited for a moment.
    if ((!again && p.Status == "online") || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool pm2Flapping(int64_t restarts, int64_t uptimeSeconds) {
  return restarts >= diagFlapRestarts && uptimeSeconds < diagFlapWindow;
}

void Engine::diagProcessPM2(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  d.procKnown = true;
  if (!osutil::Exists("pm2")) {
    d.fail("process", "pm2 not installed", "proc", confHigh, "pm2 (this service's process manager) is not installed",
           {"npm install -g pm2", "zun run"});
    return;
  }
  // diagnose changes nothing: a daemon that is down is reported, never
  // started (asking pm2 would start one).
  auto table = pm2List();
  if (!table && errors::Is(table.error(), pm2::ErrNotRunning)) {
    d.fail("process", "pm2 is not running: its daemon is down, so no pm2 app runs", "proc", confHigh,
           "pm2 is not running", {"zun run"});
    return;
  }
  if (!table) {
    d.fail("process", "pm2 daemon unreachable: " + table.error().Message(), "proc", confHigh,
           "pm2 daemon is unreachable", {"zun run"});
    return;
  }
  std::string name = pm2::Name(domain, svc.Name);
  auto it = table->find(name);
  if (it != table->end()) {
    const auto& p = it->second;
    d.pm2ErrLog = p.ErrLogPath;
    if (auto died = diedOnRequest(d, name, svc, p)) {
      d.procRunning = true;
      d.pm2PID = died->PID;
      d.pm2Port = died->EnvPort;
      std::string crash = lastCrashLine(p.ErrLogPath);
      std::string said = crash.empty() ? "" : ": " + crash;
      d.fail("process",
             strfmt::Sprintf("pm2 online (%d restarts) -- it crashes on each request: the client's request ended it "
                             "and pm2 started it again%s",
                             died->Restarts, said),
             "proc", confHigh,
             "the app crashes on each request (pm2 starts it again, the next request ends it again)" + said,
             {"zun service restart " + d.target + "   # once what the crash line names is mended"});
      d.note("zun service logs " + d.target + " --no-follow   # the crash and what led to it");
      return;
    }
    auto crashLoop = [&](const std::string& detail) {
      d.fail("process", detail + " -- crash loop: it exits at start and pm2 starts it again", "proc", confHigh,
             "app crashes on start (pm2 keeps restarting it)",
             {"zun service logs " + d.target + " --no-follow",
              "zun service restart " + d.target + "   # once what its error log shows is mended"});
    };
    // Between an exit and pm2's next start a process shows as stopped for
    // a moment: one that pm2 starts again meanwhile is in a crash loop.
    if (p.Status != "online" && p.Status != "errored" && !d.quick) {
      std::this_thread::sleep_for(kCrashLoopLook);
      auto again = pm2::ListRunning();
      auto now = again ? again->find(name) : std::map<std::string, pm2::ProcessInfo>::iterator();
      if (again && now != again->end() && now->second.Restarts > p.Restarts) {
        crashLoop(strfmt::Sprintf("pm2 status: %s, started again (%d restarts)", p.Status, now->second.Restarts));
        return;
      }
    }
    // A process pm2 keeps restarting wrote its crash before its current
    // start: that crash is today's cause, so its lines are not set aside.
    bool flapping = p.Status == "online" &&
                    pm2Flapping(p.Restarts, std::chrono::duration_cast<std::chrono::seconds>(p.Uptime).count());
    if (p.Uptime.count() > 0 && !flapping) {
      auto started = std::chrono::system_clock::now() - p.Uptime;
      d.pm2Started = std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
    }
    if (p.Status == "online") {
      d.procRunning = true;
      d.pm2PID = p.PID;
      d.pm2Port = p.EnvPort;
      int64_t up = std::chrono::duration_cast<std::chrono::seconds>(p.Uptime).count();
      std::string upText = strfmt::FormatUptime(up);
      if (upText.empty()) upText = "<1m";
      std::string detail = strfmt::Sprintf("pm2 online (up %s, %d restarts)", upText, p.Restarts);
      if (!pm2Flapping(p.Restarts, up)) {
        d.pass("process", detail);
      } else if (svc.Port != 0 && !tcpListening(svc.Port)) {
        // Launched again and again and never serving: no client meets a
        // running app, whatever pm2's word for it.
        d.procRunning = false;
        crashLoop(detail);
      } else {
        d.warn("process", detail + " -- flapping: restarted repeatedly, currently up only briefly");
        d.note(strfmt::Sprintf("zun service logs %s --no-follow   # process is flapping (%d restarts)", d.target,
                               p.Restarts));
      }
      return;
    }
    if (p.Status == "errored") {
      d.fail("process", strfmt::Sprintf("pm2 status: errored (%d restarts)", p.Restarts), "proc", confHigh,
             "app crashes on start (pm2 gave up restarting it)",
             {"zun service logs " + d.target + " --no-follow",
              "zun service restart " + d.target + "   # once what its error log shows is mended"});
      return;
    }
    d.fail("process", "pm2 status: " + p.Status, "proc", confMed, strfmt::Sprintf("process is %s, not running", p.Status),
           {"zun service start " + d.target});
    return;
  }
  int zunProcesses = 0;
  for (const auto& [n, _] : *table) {
    if (n.starts_with("zun_")) ++zunProcesses;
  }
  if (zunProcesses > 0) {
    d.fail("process", name + " is not registered with pm2", "proc", confMed,
           "the service's process was never started (or was deleted from pm2)", {"zun run"});
  } else {
    d.fail("process", "pm2 is running NO zun-managed processes at all", "proc", confHigh,
           "pm2 lost all zun processes -- typical after a reboot without `pm2 startup` registered",
           {"zun run   # restarts everything and offers to register pm2 boot persistence"});
  }
}

SystemdResultDescription describeSystemdResult(const systemd::DiagState& state, const std::string& target) {
  const std::string& r = state.Result;
  std::string afterFix = strfmt::Sprintf("zun service restart %s   # after fixing what the logs show", target);
  if (r == "oom-kill") {
    return {"oom", confHigh, "process was killed by the OOM killer -- the machine ran out of memory",
            "check memory (free -m); add swap or reduce the app's memory usage"};
  }
  if (r == "signal" || r == "core-dump") {
    return {"proc", confHigh, "app was killed by a signal (crash/core dump)",
            "zun service logs " + target + " --no-follow"};
  }
  if (r == "exit-code") {
    return {"proc", confHigh, strfmt::Sprintf("app exits with status %d on start", state.ExecMainStatus), afterFix};
  }
  if (r == "start-limit-hit") {
    return {"proc", confHigh, "crash loop: app failed so often systemd stopped retrying (start limit hit)", afterFix};
  }
  return {"proc", confMed, strfmt::Sprintf("systemd reports failure (result: %s)", r),
          "zun service logs " + target + " --no-follow"};
}

void Engine::diagProcessSystemd(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  d.procKnown = true;
  std::string unit = systemd::Name(domain, svc.Name);
  if (!osutil::Stat(systemd::UnitPath(domain, svc.Name))) {
    d.fail("process", strfmt::Sprintf("systemd unit %s is not installed", unit), "proc", confMed,
           "the service's systemd unit was never installed", {"zun run"});
    return;
  }
  auto state = systemd::ShowDiagState(domain, svc.Name);
  if (!state) {
    d.fail("process", "cannot query systemd: " + state.error().Message(), "proc", confMed,
           "systemd state could not be queried", {"systemctl status " + unit});
    return;
  }
  const auto& s = *state;
  if (s.ActiveState == "active") {
    d.procRunning = true;
    std::string detail = strfmt::Sprintf("systemd active (%s, %d restarts)", s.SubState, s.NRestarts);
    if (s.NRestarts < diagFlapRestarts) {
      d.pass("process", detail);
    } else {
      d.warn("process", detail + " -- has been restarted repeatedly");
      d.note(strfmt::Sprintf("zun service logs %s --no-follow   # process has restarted %d times", d.target,
                             s.NRestarts));
    }
    return;
  }
  if (s.ActiveState == "activating" && s.SubState == "auto-restart") {
    d.fail("process", strfmt::Sprintf("crash loop: systemd is auto-restarting it (%d restarts)", s.NRestarts), "proc",
           confHigh, "app crashes on start (systemd restart loop)",
           {"zun service logs " + d.target + " --no-follow",
            "zun service restart " + d.target + "   # once what its error log shows is mended"});
    return;
  }
  if (s.ActiveState == "failed") {
    auto desc = describeSystemdResult(s, d.target);
    d.fail("process",
           strfmt::Sprintf("systemd failed (result: %s, exit status %d, %d restarts)", s.Result, s.ExecMainStatus,
                           s.NRestarts),
           desc.kind, desc.conf, desc.cause,
           {desc.fix, "zun service logs " + d.target + " --no-follow",
            isLookCommand(desc.fix) ? "zun service restart " + d.target + "   # once what its error log shows is mended"
                                    : ""});
    return;
  }
  d.fail("process", strfmt::Sprintf("systemd %s/%s -- not running", s.ActiveState, s.SubState), "proc", confMed,
         "process is not started", {"zun run"});
}

void Engine::diagProcessPHP(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  d.procKnown = true;
  if (svc.UsesPerServicePHPFPM()) {
    std::optional<phpfpm::Version> version;
    for (const auto& v : detectedVersions()) {
      if (v.Number == svc.PHPVersion) {
        version = v;
        break;
      }
    }
    if (!version) {
      d.fail("process", strfmt::Sprintf("PHP %s is no longer detected on this host", svc.PHPVersion), "runtime",
             confHigh, strfmt::Sprintf("PHP %s (this service's pool version) is not installed anymore", svc.PHPVersion),
             {strfmt::Sprintf("install PHP %s's php-fpm again, then: zun run", svc.PHPVersion), "zun doctor"});
      return;
    }
    diagPHPSettings(d, domain, svc, *version);
    if (phpfpm::PoolAlive(*version, domain, svc.Name)) {
      d.procRunning = true;
      d.pass("process", strfmt::Sprintf("php-fpm %s dedicated pool accepting connections", version->Number));
      return;
    }
    std::string poolFile = phpfpm::PoolFilePath(*version, domain, svc.Name);
    if (!osutil::Stat(poolFile)) {
      // The pool alone is written again: removing and adding the service
      // would delete its folder, the operator's source.
      d.fail("process", "pool config missing: " + poolFile, "config", confMed,
             "this service's php-fpm pool config file is gone",
             {strfmt::Sprintf("zun service reload %s   # writes the pool file again and reloads php-fpm", d.target)});
      return;
    }
    if (phpfpm::IsRunning(*version)) {
      d.fail("process",
             strfmt::Sprintf("php-fpm %s master is up but this pool's socket is not accepting connections",
                             version->Number),
             "proc", confHigh, "the service's php-fpm pool did not come up under a running master (bad pool config?)",
             {strfmt::Sprintf("zun service reload %s   # writes the pool file again, tests it and reloads php-fpm",
                              d.target),
              strfmt::Sprintf("sudo %s -t   # validate the php-fpm config", version->FPMBin)});
      return;
    }
    // A master that is down may be one that cannot start: its own test
    // (elevated as the web server's) names what it refuses. A sweep has the
    // failure already and leaves the why to diagnose.
    auto test = d.quick ? phpfpm::ConfigTest{} : phpfpm::TestConfiguration(*version);
    if (test.ran && !test.ok) {
      d.addEvidence(pathutil::Base(version->FPMBin) + " -t", test.errors, true);
      d.fail("process",
             strfmt::Sprintf("php-fpm %s master is not running, and its config test FAILED: it cannot start",
                             version->Number),
             "proc", confHigh, phpConfigCause(*version, test.errors), phpConfigFixes(*version, test.errors));
      return;
    }
    d.fail("process", strfmt::Sprintf("php-fpm %s master is not running", version->Number), "proc", confHigh,
           strfmt::Sprintf("the php-fpm %s master process is down", version->Number), {"zun run"});
    return;
  }
  auto [endpoint, found] = hostprovider::PHPFPMEndpoint(Cfg);
  if (!found) {
    d.fail("process", "no PHP_FPM_ENDPOINT configured (legacy php service)", "config", confMed,
           "this legacy php service has no PHP-FPM endpoint configured", {"zun setup"});
    return;
  }
  if (endpointAccepting(endpoint)) {
    d.procRunning = true;
    d.pass("process", strfmt::Sprintf("host-wide php-fpm endpoint accepting connections (%s)", endpoint));
    return;
  }
  d.fail("process", strfmt::Sprintf("host-wide php-fpm endpoint NOT accepting connections (%s)", endpoint), "proc",
         confHigh, "the shared PHP-FPM this service relies on is not accepting connections",
         {"restart php-fpm (e.g. sudo systemctl restart php*-fpm), then: zun host reload"});
}

std::string phpConfigCause(const phpfpm::Version& version, const std::vector<std::string>& errors) {
  for (const auto& line : errors) {
    if (auto named = fileNamedByError(line)) {
      std::string where = named->line > 0 ? strfmt::Sprintf("%s:%d", named->path, named->line) : named->path;
      return strfmt::Sprintf("php-fpm %s cannot start: its configuration test fails at %s", version.Number, where);
    }
  }
  return strfmt::Sprintf("php-fpm %s cannot start: its configuration test fails", version.Number);
}

std::vector<std::string> Engine::phpConfigFixes(const phpfpm::Version& version, const std::vector<std::string>& errors) {
  std::string look = strfmt::Sprintf("sudo %s -t", version.FPMBin);
  for (const auto& line : errors) {
    auto named = fileNamedByError(line);
    if (!named) continue;
    // A pool file zun writes is written again from the service's settings;
    // any other file is the operator's to mend.
    if (auto refs = Store.ListAllServices()) {
      for (const auto& ref : *refs) {
        if (ref.Service.PHPVersion != version.Number) continue;
        if (phpfpm::PoolFilePath(version, ref.Domain, ref.Service.Name) != named->path) continue;
        return {strfmt::Sprintf("zun service reload %s/%s   # writes its pool file again and starts php-fpm",
                                ref.Domain, ref.Service.Name),
                look};
      }
    }
    std::string at = named->line > 0 ? strfmt::Sprintf("line %d of %s", named->line, strfmt::ShellWord(named->path))
                                     : strfmt::ShellWord(named->path);
    return {strfmt::Sprintf("correct %s as the error above says (or remove what was added there), then: zun run", at),
            look};
  }
  return {"correct the file the error above names, then: zun run", look};
}

void Engine::diagPHPSettings(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                          const phpfpm::Version& version) {
  auto state = readPHPSettingsState(domain, svc, version);
  if (state.Err) {
    d.warn("php settings",
           "a .zun settings file is invalid, so the next deploy of this service will fail: " + state.Err.Message());
    return;
  }
  if (!state.Configured()) return;
  if (state.PoolRead && state.UpToDate) {
    d.pass("php settings", "this service's .zun settings are applied to the pool");
    return;
  }
  if (state.PoolRead) {
    for (const auto& f : state.Files) {
      if (f.Lines.empty()) continue;
      d.addEvidence("php settings", {strfmt::Sprintf("%s asks for: %s", f.Path, strfmt::Join(f.Lines, "; "))});
    }
    d.warn("php settings",
           strfmt::Sprintf("the running pool does not match this service's .zun settings -- apply them with: zun "
                           "service reload %s/%s",
                           domain, svc.Name));
    return;
  }
  d.warn("php settings",
         strfmt::Sprintf("this service has .zun settings but %s could not be read, so zun cannot tell whether they are "
                         "applied",
                         phpfpm::PoolFilePath(version, domain, svc.Name)));
}

bool endpointAccepting(const std::string& endpoint) {
  std::string path;
  if (endpoint.starts_with("unix:")) {
    path = endpoint.substr(5);
  } else if (endpoint.starts_with("/")) {
    path = endpoint;
  }
  int timeoutMs = static_cast<int>(diagDialTimeout.count());
  if (!path.empty() || endpoint.starts_with("unix:")) {
    auto err = phpfpm::dialUnix(path, timeoutMs);
    return !err || errors::IsPermission(err);
  }
  return !dialTCP(endpoint, diagDialTimeout);
}

}  // namespace zun::diagnosis
