// The port, HTTP, reachability and disk checks of a diagnosis, and the
// probes under them (shared with the health sweep).
#include "app.h"
#include "diag.h"
#include "diag_platform.h"
#include "domainmodel/names.h"
#include "http/http.h"
#include "proc/proc.h"
#include "report_platform.h"

namespace zun::cliapp {

namespace {

// Matches by message text only, for errors that carry neither the timeout value nor ETIMEDOUT.
bool textHasTimeout(const Error& err) {
  if (!err) return false;
  const std::string& m = err.Message();
  if (m.find("timeout") != std::string::npos || m.find("deadline exceeded") != std::string::npos) return true;
  return false;
}

}  // namespace

// Listening means a connection to IPv4 loopback succeeded within diagDialTimeout. An app bound
// only to ::1 or to another address reads as not listening.
bool tcpListening(int port) { return !dialTCP(strfmt::Sprintf("127.0.0.1:%d", port), diagDialTimeout); }

// Returns "" when lsof is not found, fails, or lists nothing. The first output line is lsof's
// header, so the second line is the first listener, and its first two fields are the command and
// the pid. For example, "node 4242 ..." gives "node (pid 4242)".
std::string portListenerDetail(int port) {
  if (!osutil::Exists("lsof")) return "";
  proc::Cmd cmd;
  cmd.program = "lsof";
  cmd.args = {"-nP", strfmt::Sprintf("-iTCP:%d", port), "-sTCP:LISTEN"};
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Null;
  // 1 << 20 keeps up to 1 MiB of lsof output.
  cmd.keepLast = 1 << 20;
  auto r = proc::Run(cmd);
  if (r.err) return "";
  auto lines = strfmt::Split(strfmt::TrimSpace(r.out), "\n");
  if (lines.size() < 2) return "";
  auto fields = strfmt::Fields(lines[1]);
  if (fields.size() < 2) return std::string(strfmt::TrimSpace(lines[1]));
  return strfmt::Sprintf("%s (pid %s)", fields[0], fields[1]);
}

// The probe connects to addr but sends host as the host name, so a web server can pick a vhost
// without any DNS lookup.
Result<int> httpProbe(const std::string& addr, const std::string& host, bool useTLS) {
  http::ProbeOptions opts;
  opts.connectTimeoutMs = static_cast<int>(diagDialTimeout.count());
  opts.totalTimeoutMs = static_cast<int>(diagHTTPTimeout.count());
  return http::Probe(addr, host, useTLS, opts);
}

// Follows the error's causes recursively, so a timeout wrapped inside other errors is still found.
// Any one of ErrTimeout, ETIMEDOUT or timeout text is enough.
bool isTimeout(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, http::ErrTimeout) || errors::IsErrno(err, ETIMEDOUT)) return true;
  if (textHasTimeout(err)) return true;
  for (const auto& c : err.Causes()) {
    if (isTimeout(c)) return true;
  }
  return false;
}

std::string connErrShort(const Error& err) {
  const std::string& m = err.Message();
  size_t at = m.rfind(": ");
  return at == std::string::npos ? m : m.substr(at + 2);
}

// Only process types are checked. The verdict combines a loopback dial with d.procKnown and
// d.procRunning.
void App::diagPort(diagnosis& d, const domainmodel::Service& svc) {
  if (!diagProcessType(svc.Type)) return;
  if (svc.Port == 0) {
    d.warn("port", "no port configured for this service");
    return;
  }
  int port = svc.Port;
  bool listening = tcpListening(port);
  // An unknown process state never counts as down, so a listener is then taken to be ours.
  bool down = d.procKnown && !d.procRunning;
  // Something answers while our process is known to be down, so another process holds the port.
  if (listening && down) {
    std::string holder = portListenerDetail(port);
    if (!holder.empty()) d.addEvidence("port", {"held by " + holder});
    d.fail("port", strfmt::Sprintf("port %d is in use by ANOTHER process (ours is down)", port), "port", confHigh,
           strfmt::Sprintf("port %d is occupied by another process -- this service cannot bind it", port),
           {strfmt::Sprintf("lsof -nP -iTCP:%d -sTCP:LISTEN   # identify the squatter, stop it or change this service's "
                            "port",
                            port),
            "zun service restart " + d.target});
    return;
  }
  if (listening) {
    d.pass("port", strfmt::Sprintf("something is listening on 127.0.0.1:%d", port));
    return;
  }
  // With nothing listening, the check fails only if our process is known to be up. If it is down
  // or unknown, the check is skipped.
  if (d.procKnown && d.procRunning) {
    d.fail("port", strfmt::Sprintf("process is up but nothing listens on 127.0.0.1:%d", port), "port", confMed,
           strfmt::Sprintf("the app is running but not listening on its configured port %d (PORT env ignored, or "
                           "binding another port)",
                           port),
           {strfmt::Sprintf("check the app reads the PORT environment variable (zun sets PORT=%d), then: zun service "
                            "restart %s",
                            port, d.target)});
    return;
  }
  d.skip("port", "(process not running)");
}

// Makes two probes: one straight to the app on loopback (process types with a port only), then one
// through the web server by host name. The first probe records its result without returning, so
// the second always runs.
void App::diagHTTP(diagnosis& d, const std::string& probeHost, const domainmodel::Service& svc) {
  if (diagProcessType(svc.Type) && svc.Port != 0) {
    std::string addr = strfmt::Sprintf("127.0.0.1:%d", svc.Port);
    auto status = httpProbe(addr, "127.0.0.1", false);
    if (status) {
      // Any status under 500 passes, including 404, since the app answered.
      if (*status < 500) {
        d.pass("http-app", strfmt::Sprintf("direct %s -> %d", addr, *status));
      } else {
        d.warn("http-app", strfmt::Sprintf("direct %s -> %d (app is up but erroring)", addr, *status));
        d.note(strfmt::Sprintf("zun service logs %s   # app answers %d when reached directly", d.target, *status));
      }
    } else if (isTimeout(status.error())) {
      d.fail("http-app", strfmt::Sprintf("direct %s -> no response within %s (app hung?)", addr, "5s"), "proc", confMed,
             "the app accepts connections but never answers (hung, deadlocked, or overloaded)",
             {"zun service restart " + d.target});
    } else {
      d.fail("http-app", strfmt::Sprintf("direct %s -> %s", addr, connErrShort(status.error())), "proc", confMed,
             "the app is not accepting connections", {"zun service logs " + d.target});
    }
  }
  if (probeHost.empty()) {
    d.skip("http-host", "(no host to probe through the web server)");
    return;
  }
  // d.sslEnabled comes from diagSSL, which is why this probe uses 443 with TLS when SSL is on
  // record.
  std::string webPort = d.sslEnabled ? "443" : "80";
  std::string p = strfmt::Sprintf("via %s :%s -> ", probeHost, webPort);
  auto status = httpProbe("127.0.0.1:" + webPort, probeHost, d.sslEnabled);
  std::string restart = "zun service restart " + d.target;
  if (!status) {
    if (isTimeout(status.error())) {
      d.fail("http-host", p + "no response (web server hung?)", "server", confMed,
             "the web server accepts connections but never answers", {"zun host reload"});
    } else {
      d.fail("http-host", p + connErrShort(status.error()), "server", confMed,
             strfmt::Sprintf("the web server is not accepting connections on port %s", webPort), {"zun run"});
    }
    return;
  }
  int code = *status;
  // Every 2xx and 3xx status passes, including redirects.
  if (code >= 200 && code <= 399) {
    d.pass("http-host", strfmt::Sprintf("%s%d", p, code));
  } else if (code == 502 || code == 503) {
    d.fail("http-host", strfmt::Sprintf("%s%d", p, code), "proc", confMed,
           strfmt::Sprintf("the web server is up but cannot reach the app behind it (%d)", code), {restart});
  } else if (code == 504) {
    d.fail("http-host", p + "504", "proc", confMed, "the app behind the web server timed out (hung or too slow)",
           {restart});
  } else if (code == 403) {
    d.fail("http-host", p + "403", "perm", confMed,
           "the web server denies access to the service's files (permissions or docroot)",
           {"zun doctor   # see the Security section for the exact setfacl fix"});
  } else if (code == 404) {
    d.warn("http-host", p + "404 (served, but nothing at / -- wrong docroot or route?)");
  } else {
    d.warn("http-host", strfmt::Sprintf("%s%d (served, app-level error)", p, code));
    d.note(strfmt::Sprintf("zun service logs %s   # app answers %d through the web server", d.target, code));
  }
}

// Each branch records a single skip under "files".
void App::diagReachability(diagnosis& d, const std::string&, const std::string&, const std::string&) {
  if (!kUnixPermissions) {
    d.skip("files", "permission traversal not checked on Windows");
    return;
  }
  auto provider = Provider();
  if (provider && (provider->Name == "nginx" || provider->Name == "apache")) {
    d.skip("files", "reachability only auto-checked on Debian/Ubuntu");
  } else {
    d.skip("files", "reachability not checked (no nginx/apache provider)");
  }
}

// Clamps available to total, then rounds half up. For example, total 1000 with 95 available gives
// 905 used, 90.5%, reported as 91. Callers pass a nonzero total.
int usagePercent(uint64_t total, uint64_t available) {
  double used = static_cast<double>(total - std::min(available, total));
  return static_cast<int>(used / static_cast<double>(total) * 100.0 + 0.5);
}

std::optional<int> diskUsagePercent(const std::string& path) {
  auto st = statFS(path);
  if (!st || st->blocks == 0) return std::nullopt;
  return usagePercent(st->blocks, st->available);
}

// Returns used and total bytes. Both are block counts times blockSize, with available clamped to
// blocks as in usagePercent.
std::optional<diskBytes> diskUsageBytes(const std::string& path) {
  auto st = statFS(path);
  if (!st || st->blocks == 0) return std::nullopt;
  uint64_t avail = std::min(st->available, st->blocks);
  return diskBytes{static_cast<int64_t>((st->blocks - avail) * st->blockSize),
                   static_cast<int64_t>(st->blocks * st->blockSize)};
}

// At 98% or more the check fails, below 90% it passes, and from 90 to 97 it warns. For example,
// 95% gives a warning.
void App::diagDisk(diagnosis& d) {
  auto pct = diskUsagePercent(Cfg.ZunHome);
  if (!pct) {
    d.skip("disk", "usage not checked on this platform");
    return;
  }
  if (*pct >= 98) {
    d.fail("disk", strfmt::Sprintf("filesystem holding ZUN_HOME is %d%% full", *pct), "disk", confHigh,
           "the disk is (nearly) full -- logs, sockets, and databases fail silently in this state",
           {"free disk space (old backups/logs are the usual candidates)"});
  } else if (*pct < 90) {
    d.pass("disk", strfmt::Sprintf("%d%% used", *pct));
  } else {
    d.warn("disk", strfmt::Sprintf("filesystem holding ZUN_HOME is %d%% full", *pct));
  }
}

}  // namespace zun::cliapp
