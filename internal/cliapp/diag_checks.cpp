// The first four checks of a diagnosis: the service's configuration, its
// host name, the web server and the host's certificate.
#include <algorithm>
#include <chrono>

#include "app.h"
#include "diag.h"
#include "diag_platform.h"
#include "domainmodel/names.h"
#include "hostsfile/hostsfile.h"
#include "osutil/file.h"
#include "pathutil/pathutil.h"
#include "report_platform.h"
#include "proc/proc.h"
#include "ssl/ssl.h"
#include "x509/x509.h"

namespace zun::cliapp {

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isLoopback(const std::string& addr) {
  if (addr == "::1") return true;
  if (!addr.starts_with("127.")) return false;
  // A dotted IPv4 address: four numbers of at most three digits.
  int dots = 0;
  for (char ch : addr) {
    if (ch == '.') {
      ++dots;
    } else if (ch < '0' || ch > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

// Chooses the root in order DocumentRoot, then PublicPath, then "public". An absolute choice is
// kept as it is, and a relative one is joined to serviceDir. For example, serviceDir "/srv/a" with
// both fields empty gives "/srv/a/public".
std::string resolveDocroot(const std::string& serviceDir, const std::string& documentRoot,
                           const std::string& publicPath) {
  std::string root = !documentRoot.empty() ? documentRoot : !publicPath.empty() ? publicPath : "public";
  if (root.starts_with('/')) return root;
  return pathutil::Join({serviceDir, root});
}

// Records exactly one outcome under "config" and returns at the first problem. The checks run in
// this order: disabled, then missing runtime, then entry point for process types or document root
// for the rest.
void App::diagConfig(diagnosis& d, const domainmodel::Service& svc) {
  // Nothing else is checked for a disabled service, because a disabled service is not expected to
  // have a running process or a deployed tree.
  if (!svc.Enabled) {
    d.fail("config", "service is disabled", "config", confHigh, "service is disabled in services.config.json",
           {strfmt::Sprintf("set \"enabled\": true for %s in services.config.json, then: zun run", d.target)});
    return;
  }
  if (auto err = requireTemplateRuntime(svc.Type)) {
    d.fail("config", "runtime check failed: " + err.Message(), "runtime", confHigh,
           strfmt::Sprintf("required runtime for %s template is missing", svc.Type), {"zun doctor"});
    return;
  }
  // Process-type services run an entry point, and their health depends on a file under d.dir.
  // Every other type is served from a document root directory.
  if (diagProcessType(svc.Type)) {
    // An empty EntryPoint falls back to the template's default. The name written here is also the
    // name the build fix targets, even when an alternative name is the one found later.
    std::string written = !svc.EntryPoint.empty() ? svc.EntryPoint : domainmodel::DefaultEntryPoint(svc.Type);
    bool program = domainmodel::TemplateRequiresGo(svc.Type);
    std::string entry = written;
    std::string path = pathutil::Join({d.dir, entry});
    auto info = osutil::Stat(path);
    // A go entry may stand under the name the system's program search
    // would start for it.
    std::vector<std::string> names = program ? programEntryNames(written) : std::vector<std::string>{written};
    // The loop starts at index 1 and ends at the first alternative name that exists. entry and
    // path then follow that name, so the later messages show the file that was actually found.
    for (size_t i = 1; !info && i < names.size(); ++i) {
      auto other = osutil::Stat(pathutil::Join({d.dir, names[i]}));
      if (!other) continue;
      entry = names[i];
      path = pathutil::Join({d.dir, entry});
      info = other;
    }
    // Only when no candidate name exists. The build command is offered only for go templates;
    // other types get only the deploy or clone advice from sourceFix.
    if (!info) {
      d.fail("config", "entry point missing: " + path, "deploy", confMed,
             strfmt::Sprintf("entry point %s does not exist (source not deployed, or binary not built)", entry),
             {sourceFix(d, program ? strfmt::Sprintf("cd %s && go build -o %s .", shellWord(d.dir), shellWord(written))
                                   : "")});
      return;
    }
    // Without execute bits (Windows) there is nothing to test.
    if (program && kUnixPermissions && (info->mode & 0111) == 0) {
      d.fail("config", "entry binary is not executable: " + path, "exec", confMed,
             "go entry binary exists but is not executable", {"chmod +x " + shellWord(path)});
      return;
    }
    // A zero port is not a failure here: the entry exists. diagPort repeats the missing-port
    // warning for its own check.
    if (svc.Port != 0) {
      d.pass("config", strfmt::Sprintf("enabled (%s, port %d), entry %s found", svc.Type, svc.Port, entry));
    } else {
      d.warn("config", strfmt::Sprintf("enabled (%s), entry %s found -- but no port configured", svc.Type, entry));
    }
    return;
  }
  std::string root = resolveDocroot(d.dir, svc.DocumentRoot, svc.PublicPath);
  if (dirExists(root)) {
    d.pass("config", strfmt::Sprintf("enabled (%s), document root found", svc.Type));
    return;
  }
  d.fail("config", "document root missing: " + root, "deploy", confMed,
         "document root directory does not exist (source not deployed?)", {sourceFix(d, "")});
}

// Lstat is used, so a .git that is a file or a dangling link still marks the directory as a git
// tree.
bool gitTree(const std::string& dir) { return osutil::Lstat(pathutil::Join({dir, ".git"})).has_value(); }

// Brings a service's missing source back: a deploy of a tree from git
// (which also builds a go binary when asked to); else the build command
// when one is all that is missing, or where the source goes.
std::string sourceFix(const diagnosis& d, const std::string& build) {
  // --force is added only when a build command was asked for, which in diagConfig means a go
  // program whose binary is missing.
  if (gitTree(d.dir)) return "zun deploy " + d.target + (build.empty() ? "" : " --force");
  if (!build.empty()) return build;
  return strfmt::Sprintf("zun source clone %s <git-url>   # or put the service's source in %s", d.target, d.dir);
}

// If interfaceAddrs fails, the set is empty. In that case only isLoopback can mark a resolved
// address as this machine.
std::set<std::string> localAddrSet() {
  std::set<std::string> out;
  if (auto addrs = interfaceAddrs()) out.insert(addrs->begin(), addrs->end());
  return out;
}

// The lookup is bounded by diagDNSTimeout. A failed lookup is judged by the domain's type: for a
// non-local domain it is a DNS fault, and for a "local" domain the hosts file decides between a
// warning and a failure.
void App::diagDNS(diagnosis& d, const std::string& probeHost, const std::string& domain, const std::string& service) {
  if (probeHost.empty()) {
    d.warn("dns", "no host registered for this service (zun host add <host> --target=" + d.target + ")");
    return;
  }
  auto addrs = lookupHost(probeHost, diagDNSTimeout);
  if (!addrs) {
    if (Store.ServiceDomainType(domain, service) != "local") {
      d.fail("dns", strfmt::Sprintf("%s does not resolve: %s", probeHost, addrs.error().Message()), "dns", confMed,
             "DNS does not resolve " + probeHost,
             {strfmt::Sprintf("check the DNS A/AAAA record for %s at your DNS provider", probeHost)});
      return;
    }
    // The host counts as listed only when the hosts file was read and holds the entry. An
    // unreadable hosts file falls through to the failure below.
    auto listed = hostsfile::EntryExists(probeHost);
    if (listed && *listed) {
      // The time limit is named only when it was what ended the lookup.
      if (isTimeout(addrs.error())) {
        d.warn("dns", strfmt::Sprintf("%s has a hosts-file entry but did not resolve within %s", probeHost, "3s"));
      } else {
        d.warn("dns", strfmt::Sprintf("%s has a hosts-file entry but did not resolve: %s", probeHost,
                                      addrs.error().Message()));
      }
      return;
    }
    d.fail("dns", probeHost + " does not resolve and has no hosts-file entry", "dns", confHigh,
           strfmt::Sprintf("local host %s has no entry in the system hosts file", probeHost),
           {strfmt::Sprintf("zun host add %s --target=%s --replace --add-hosts", probeHost, d.target)});
    return;
  }
  auto local = localAddrSet();
  // The first address that belongs to a local interface or is loopback passes. Each address is
  // checked, so one public address among several does not cause a warning.
  for (const auto& a : *addrs) {
    if (local.count(a) || isLoopback(a)) {
      d.pass("dns", strfmt::Sprintf("%s -> %s (this machine)", probeHost, a));
      return;
    }
  }
  // At most the first two resolved addresses are shown in the warning.
  std::vector<std::string> shown(addrs->begin(), addrs->begin() + std::min<size_t>(2, addrs->size()));
  d.warn("dns", strfmt::Sprintf("%s -> %s -- not an address on this machine (CDN/proxy/NAT, or DNS pointing elsewhere)",
                                probeHost, strfmt::Join(shown, ", ")));
}

// A run without error is "ok" whatever it printed. Otherwise, only lines holding "[emerg]" or
// "Syntax error" count, and lines mentioning permission denied (in any case) are dropped. If no
// line is left, the verdict is "unverified", as when the test failed only for lack of rights.
configTestVerdict classifyConfigTest(const std::string& output, const Error& runErr) {
  if (!runErr) return {"ok", {}};
  std::vector<std::string> lines;
  for (const auto& l : strfmt::Split(output, "\n")) {
    if (l.find("[emerg]") == std::string::npos && l.find("Syntax error") == std::string::npos) continue;
    if (strfmt::ToLower(l).find("permission denied") != std::string::npos) continue;
    lines.emplace_back(strfmt::TrimSpace(l));
  }
  if (lines.empty()) return {"unverified", {}};
  return {"broken", lines};
}

// The steps run in this order: provider, binary, running, then vhost files (only with a host), and
// finally the configuration test. Each failure returns at once, so at most one fail is recorded
// under the provider's name.
void App::diagWebServer(diagnosis& d, const std::string& probeHost) {
  auto provider = Provider();
  if (!provider) {
    d.skip("server", "not checked: " + provider.error().Message());
    return;
  }
  const std::string name = provider->Name;
  auto bin = provider->Binary();
  if (!bin.found) {
    d.fail(name, "not installed", "server", confHigh,
           strfmt::Sprintf("configured host provider %s is not installed", name), {"zun doctor"});
    return;
  }
  if (!provider->IsRunning()) {
    d.fail(name, "not running", "server", confHigh, strfmt::Sprintf("%s (the web server) is not running", name),
           {"zun run"});
    return;
  }
  std::string detail = "running";
  if (!probeHost.empty()) {
    std::string fix = strfmt::Sprintf("zun host add %s --target=%s --replace", probeHost, d.target);
    auto available = provider->SiteAvailableFile(probeHost);
    if (!available || !osutil::Stat(*available)) {
      d.fail(name, "running, but no vhost config for " + probeHost, "vhost", confMed,
             strfmt::Sprintf("no %s vhost config exists for %s", name, probeHost), {fix});
      return;
    }
    // When sites-enabled and sites-available are the same directory, the available file found
    // above already proves the site is enabled.
    bool enabled = provider->SitesEnabled() == provider->SitesAvailable();
    if (!enabled) {
      auto file = provider->SiteEnabledFile(probeHost);
      enabled = file && osutil::Stat(*file).has_value();
    }
    if (!enabled) {
      d.fail(name, strfmt::Sprintf("running, vhost for %s exists but is NOT enabled", probeHost), "vhost", confMed,
             strfmt::Sprintf("vhost config for %s is not enabled (missing from sites-enabled)", probeHost), {fix});
      return;
    }
    detail += ", vhost ok";
  }
  // The test the server's changes go through: the configured command, or
  // the server's own test with the rights it needs (a declined elevation
  // leaves the configuration unverified).
  auto cmd = provider->TestCommand();
  // If TestCommand could not be built, its error stands in r.err and the output stays empty.
  // classifyConfigTest then finds no lines and reports "unverified", not "broken".
  proc::Outcome r;
  if (cmd) {
    cmd->out = proc::Output::Capture;
    cmd->err = proc::Output::Merge;
    // 64 << 10 is 65536 bytes of retained output, which is enough to hold the test's error lines.
    cmd->keepLast = 64 << 10;
    r = proc::Run(*cmd);
  } else {
    r.err = cmd.error();
  }
  auto verdict = classifyConfigTest(r.out, r.err);
  if (verdict.verdict == "ok") {
    d.pass(name, detail + ", config test ok");
  } else if (verdict.verdict == "broken") {
    d.addEvidence(name + " -t", verdict.lines);
    // A test that fails on this host's own certificate or key, gone from
    // disk, has the certificate for its cause: issuing it again mends
    // both.
    if (std::string gone = missingPairFile(probeHost, verdict.lines); !gone.empty()) {
      auto st = ssl::LoadState(Cfg.SSL, probeHost).state;
      d.fail(name, "running, but config test FAILED (reloads will fail host-wide)", "tls", confHigh,
             strfmt::Sprintf("SSL is enabled for %s but its %s file is gone", probeHost, gone),
             {certificateFix(probeHost, st.Provider, false)});
      return;
    }
    d.fail(name, "running, but config test FAILED (reloads will fail host-wide)", "server", confHigh,
           strfmt::Sprintf("%s configuration is broken (config test failed)", name),
           {strfmt::Sprintf("sudo %s -t   # see the exact error, fix the file it names", bin.path)});
  } else {
    // A configuration that cannot be verified still passes, with the command to verify it as root.
    d.pass(name, detail + ", config not verified (needs root: sudo " + bin.path + " -t)");
  }
}

// Returns "certificate" or "key" only when SSL is enabled for host, the file path is set, Lstat
// reports the file as not existing, and some test line names its path. The certificate is checked
// first. Every other case returns "".
std::string App::missingPairFile(const std::string& host, const std::vector<std::string>& testLines) {
  if (host.empty()) return "";
  auto loaded = ssl::LoadState(Cfg.SSL, host);
  if (!loaded.found || loaded.err || !loaded.state.Enabled) return "";
  const std::pair<std::string, std::string> files[] = {{loaded.state.CertFile, "certificate"},
                                                       {loaded.state.KeyFile, "key"}};
  for (const auto& [file, what] : files) {
    // A file that exists, or whose Lstat fails for a reason other than not-exist (such as
    // permissions), is not treated as gone.
    if (file.empty() || osutil::Lstat(file) || !errors::IsNotExist(osutil::Lstat(file).error())) continue;
    for (const auto& line : testLines) {
      if (line.find(file) != std::string::npos) return what;
    }
  }
  return "";
}

// Reads at most 16 << 20 bytes (16 MiB) of the file. Read errors are passed on so diagSSL can tell
// permission errors from others.
Result<int64_t> certNotAfter(const std::string& certFile) {
  auto data = osutil::ReadRegularFile(certFile, 16 << 20);
  if (!data) return Fail(data.error());
  return x509::NotAfter(*data);
}

// floor to whole days keeps times before the epoch on the correct day. For example, 86399 gives
// 1970-01-01 and 86400 gives 1970-01-02.
std::string formatDateUTC(int64_t unixSeconds) {
  using namespace std::chrono;
  sys_days day{floor<days>(sys_seconds{seconds{unixSeconds}})};
  year_month_day ymd{day};
  return strfmt::Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()));
}

// Sets d.sslEnabled, which diagHTTP reads to choose port 443 and TLS. For that reason this check
// has to run before diagHTTP.
void App::diagSSL(diagnosis& d, const std::string& probeHost) {
  if (probeHost.empty()) {
    d.skip("ssl", "(no host)");
    return;
  }
  auto loaded = ssl::LoadState(Cfg.SSL, probeHost);
  if (!loaded.found || loaded.err || !loaded.state.Enabled) {
    d.pass("ssl", "none on record (plain http)");
    return;
  }
  d.sslEnabled = true;
  const auto& st = loaded.state;
  auto info = osutil::Stat(st.CertFile);
  if (!info) {
    // Only a file that is truly absent fails. Other stat errors, such as an unreadable directory
    // as a normal user, only skip the expiry check.
    if (errors::IsNotExist(info.error())) {
      d.fail("ssl", "cert file missing: " + st.CertFile, "tls", confMed,
             strfmt::Sprintf("SSL is enabled for %s but its certificate file is gone", probeHost),
             {certificateFix(probeHost, st.Provider, false)});
    } else {
      d.warn("ssl", strfmt::Sprintf(
                        "%s cert not readable without root -- expiry not checked (sudo openssl x509 -enddate -noout -in %s)",
                        st.Provider, st.CertFile));
    }
    return;
  }
  auto expiry = certNotAfter(st.CertFile);
  if (!expiry) {
    if (errors::IsPermission(expiry.error())) {
      d.warn("ssl", st.Provider + " cert not readable without root -- expiry not checked");
    } else {
      d.warn("ssl", strfmt::Sprintf("%s cert present, expiry unreadable: %s", st.Provider, expiry.error().Message()));
    }
    return;
  }
  int64_t left = *expiry - nowSeconds();
  // Truncation toward zero: 129600 s (1.5 days) gives 1, and -129600 gives -1, shown as "1d ago".
  // A certificate expired less than a day ago shows "0d ago".
  int64_t daysLeft = left / 86400;  // toward zero
  std::string date = formatDateUTC(*expiry);
  if (left <= 0) {
    d.fail("ssl", strfmt::Sprintf("certificate EXPIRED %dd ago (%s)", -daysLeft, date), "tls", confHigh,
           strfmt::Sprintf("SSL certificate for %s has expired", probeHost),
           {certificateFix(probeHost, st.Provider, true)});
    return;
  }
  // Visitors' clients refuse a certificate for other names as they refuse
  // an ended one.
  if (std::string covered = certificateMismatch(st.CertFile, probeHost); !covered.empty()) {
    d.fail("ssl", strfmt::Sprintf("certificate does not cover %s (it covers: %s)", probeHost, diagSafe(covered)),
           "tls", confHigh, strfmt::Sprintf("the SSL certificate for %s is for other names", probeHost),
           {certificateFix(probeHost, st.Provider, false)});
    return;
  }
  // The threshold is 14 whole days. For example, 13 days and 23 hours left gives daysLeft 13,
  // which is a warning plus a renew note.
  if (daysLeft >= 14) {
    d.pass("ssl", strfmt::Sprintf("%s cert valid (%dd left)", st.Provider, daysLeft));
  } else {
    d.warn("ssl", strfmt::Sprintf("%s cert expires in %dd (%s) -- renew soon", st.Provider, daysLeft, date));
    std::string fix = certificateFix(probeHost, st.Provider, true);
    // Cuts off any trailing "   #" comment from the fix so the note can append its own. Without
    // one, find returns npos and the whole string is kept.
    fix = fix.substr(0, fix.find("   #"));
    d.note(strfmt::Sprintf("%s   # cert expires in %dd", fix, daysLeft));
  }
}

// The expired flag matters only for letsencrypt, where it switches between renew and a fresh
// issue. An unknown provider gets a plain issue command.
std::string certificateFix(const std::string& host, const std::string& provider, bool expired) {
  if (provider == "letsencrypt") {
    return expired ? "zun ssl renew " + host : "zun ssl issue " + host + " --provider=letsencrypt";
  }
  if (provider == "custom") {
    return strfmt::Sprintf(
        "zun ssl install %s --cert=/path/fullchain.pem --key=/path/privkey.pem   # a pair for %s from your "
        "certificate authority",
        host, host);
  }
  if (provider == "self-signed") return "zun ssl issue " + host + " --provider=self-signed";
  return "zun ssl issue " + host;
}

// Returns "" when the file or its names cannot be read, so an unreadable certificate never counts
// as a mismatch. "(none)" means the certificate names no host at all.
std::string certificateMismatch(const std::string& certFile, const std::string& host) {
  auto data = osutil::ReadRegularFile(certFile, 16 << 20);
  if (!data) return "";
  auto names = x509::HostNames(*data);
  if (!names) return "";
  auto covered = x509::CoveredNames(*names);
  if (x509::Covers(covered, host)) return "";
  return covered.empty() ? "(none)" : strfmt::Join(covered, ", ");
}

}  // namespace zun::cliapp
