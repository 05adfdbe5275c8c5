// zun info <host|domain/service>: one page of what is known about a
// service: identity, hosts and their certificates, how its process runs,
// its resource use, reachability and the state of its git tree. Reads only.
#include "app.h"
#include "cliapp/info.h"
#include "cliapp/info_internal.h"
#include "cliapp/source_internal.h"
#include "pm2/pm2.h"
#include "report_platform.h"

namespace zun::cliapp {

// Trailing newlines are dropped first so that a final "\n" does not count as an empty line, and
// the kept lines are joined back without one; "a\nb\nc\n" with max 2 gives "a\nb".
std::string truncateLines(std::string_view text, size_t max) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto lines = strfmt::Split(text, "\n");
  if (lines.size() > max) lines.resize(max);
  return strfmt::Join(lines, "\n");
}

namespace {

// The text without its colour sequences (ESC "[" digits and ";" "m"), which
// pm2 writes even into a pipe.
std::string withoutColours(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a complete ESC "[" digits/";" "m" run is skipped: i is set to the "m" and the loop's
    // ++i steps past it, so "\x1b[1;32mok\x1b[0m" becomes "ok". Any other escape, such as
    // "\x1b[2K", is copied as it stands and left for diagSafe to show.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A tool's own status text: cut, its colours dropped, and every other
// control character shown as \xNN so it cannot act on the terminal.
std::string dumpBlock(std::string_view text) {
  // Truncation comes first, so at most maxDumpLines lines are cleaned. Each output line ends with
  // "\n", so the block always closes its own line.
  auto lines = strfmt::Split(truncateLines(text, maxDumpLines), "\n");
  std::string out;
  for (const auto& line : lines) out += diagSafe(withoutColours(line)) + "\n";
  return out;
}

}  // namespace

Error InfoModule::cmdInfo(const Words& words) { return infoReport(words, domainmodel::ProcessProviderFor); }

// The manager rule is passed in rather than fixed, so cmdInfo supplies
// domainmodel::ProcessProviderFor. Because the sample is taken before the argument check, the
// window also covers a failed resolve, but then it is never used.
Error InfoModule::infoReport(const Words& words, const ProcessRule& managerOf) {
  // The host CPU window opens here: the queries below are its width.
  diagnosis::HostCPUSample start = readHostCPU();
  if (words.empty()) {
    usage();
    return errf("target required");
  }
  const std::string& arg = words[0];
  // Resolution happens before anything is written, so an unknown target fails with no partial
  // page.
  auto resolved = diagnosis::resolveServiceWord(Store, arg);
  if (!resolved) return resolved.error();
  const std::string& domain = resolved->domain;
  const std::string& service = resolved->service;
  const domainmodel::Service& svc = resolved->svc;
  const std::string dir = Store.ServiceDir(domain, service);

  // The rule is eight dashes, the length of "ZUN Info".
  std::string text = "ZUN Info\n" + std::string(8, '-') + "\n";
  text += strfmt::Sprintf("Target   : %s\n", diagSafe(arg));
  text += strfmt::Sprintf("Domain   : %s\n", domain);
  text += strfmt::Sprintf("Service  : %s\n", service);
  text += strfmt::Sprintf("Type     : %s\n", diagSafe(svc.Type));
  text += strfmt::Sprintf("Enabled  : %t\n", svc.Enabled);
  text += strfmt::Sprintf("Source   : %s\n", diagSafe(dir));
  text += "Hosts    :\n";
  // If the host list cannot be read, the "Hosts" heading stays with no lines under it.
  if (auto hosts = Store.ListHostsForService(domain, service)) {
    // A hand-edited record can hold any bytes in a host name.
    for (const auto& h : *hosts) text += strfmt::Sprintf("  - %s%s\n", diagSafe(h), diagSafe(diagnosis::hostSSLSuffix(Cfg.SSL, h)));
  }
  text += "\nProcess:\n";
  // The header has to be written before printProcessInfo, which writes to Out on its own.
  Out->Write(text);
  printProcessInfo(domain, service, svc, managerOf);

  std::string manager = managerOf(svc.Type);
  diagnosis::PM2Table table;
  bool haveTable = false;
  // This is the same pm2 presence check that printProcessInfo makes. Without a table,
  // collectResources receives nullptr rather than an empty table.
  if (manager == "pm2" && osutil::Exists("pm2")) {
    if (auto list = pm2::ListRunning()) {
      table = std::move(*list);
      haveTable = true;
    }
  }
  // A one-element list lets the shared resource collector and renderer report just this service.
  std::vector<domainmodel::ServiceRef> refs = {{domain, svc}};
  auto sample = collectResources(refs, haveTable ? &table : nullptr, &start, managerOf);
  renderResourcesSection(Out, sample.host, sample.usage, refs);

  Out->Write("\nReachability:\n");
  printReachabilityInfo(domain, service, svc.Type);
  Out->Write("\n");

  // A non-empty error side means the folder is not a git work tree. The page then ends without a
  // Git section and still succeeds.
  if (gitOutput(dir, {"rev-parse", "--git-dir"}).second) return {};
  auto branch = gitOutput(dir, {"branch", "--show-current"}).first;
  auto commit = gitOutput(dir, {"rev-parse", "--short", "HEAD"}).first;
  auto status = gitOutput(dir, {"status", "--short"}).first;
  int64_t changed = status.empty() ? 0 : static_cast<int64_t>(strfmt::Split(status, "\n").size());
  Out->Write(strfmt::Sprintf("Git:\n  Branch : %s\n  Commit : %s\n  Status : %d changed files\n", diagSafe(branch),
                             diagSafe(commit), changed));
  return {};
}

void InfoModule::printProcessInfo(const std::string& domain, const std::string& service,
                                  const domainmodel::Service& svc, const ProcessRule& managerOf) {
  std::string manager = managerOf(svc.Type);
  if (manager == "pm2") {
    std::string name = pm2::Name(domain, service);
    Out->Write(strfmt::Sprintf("  Provider  : pm2 (%s)\n", name));
    // Asking a daemon that is down would start one.
    if (osutil::Exists("pm2") && !pm2::DaemonRunning()) {
      Out->Write("  not running: pm2 is not running (start it with: zun run)\n");
      return;
    }
    // A failing describe, for example for a name pm2 does not know, is reported as not started
    // instead of showing its error.
    auto [described, err] = pm2::RunCapture({"describe", name});
    Out->Write(err ? "  not started\n" : dumpBlock(described));
    return;
  }
  if (manager == "systemd") {
    Out->Write(strfmt::Sprintf("  Provider  : systemd (%s)\n", systemd::Name(domain, service)));
    std::string status = systemd::StatusText(domain, service);
    Out->Write(strfmt::TrimSpace(status).empty() ? "  not started\n" : dumpBlock(status));
    return;
  }
  // A type that is neither pm2 nor systemd and needs no PHP has no process to report.
  if (!domainmodel::TemplateRequiresPHP(svc.Type)) {
    Out->Write("  static -- served directly by the web server, no process\n");
    return;
  }
  // With no version recorded, the shared endpoint is not probed at all.
  if (svc.PHPVersion.empty()) {
    Out->Write("  Provider  : host-wide PHP_FPM_ENDPOINT (legacy, assumed running)\n");
    return;
  }
  // Only an exact version match is reported; the first one prints its pool and returns. Falling
  // out of the loop means the recorded version is not installed.
  for (const auto& v : phpfpm::DetectVersions()) {
    if (v.Number != svc.PHPVersion) continue;
    bool alive = phpfpm::PoolAlive(v, domain, service);
    std::string text = strfmt::Sprintf("  Provider  : php-fpm dedicated pool (PHP %s) -- %s\n", v.Number,
                                       alive ? "running" : "not running");
    text += strfmt::Sprintf("  Socket    : %s\n", phpfpm::SocketPath(v, domain, service));
    text += strfmt::Sprintf("  Pool file : %s\n", phpfpm::PoolFilePath(v, domain, service));
    if (!svc.PHPPoolGroup.empty()) text += strfmt::Sprintf("  Pool group: %s\n", diagSafe(svc.PHPPoolGroup));
    Out->Write(text);
    PHPPoolModule(*this).printPHPSettingsInfo(domain, service, svc, v);
    return;
  }
  Out->Write(strfmt::Sprintf("  PHP %s no longer detected on this host\n", diagSafe(svc.PHPVersion)));
}

// The parameters are ignored and no branch checks anything; each branch only says why nothing was
// checked.
void InfoModule::printReachabilityInfo(const std::string&, const std::string&, const std::string&) {
  if (!kUnixPermissions) {
    Out->Write("  skipped (Windows uses a different access-control model)\n");
    return;
  }
  auto provider = Provider();
  if (!provider) {
    Out->Write(strfmt::Sprintf("  skipped: %s\n", diagSafe(provider.error().Message())));
  } else if (provider->Name == "nginx" || provider->Name == "apache") {
    Out->Write("  not checked (only auto-detected on Debian/Ubuntu)\n");
  } else {
    Out->Write(strfmt::Sprintf("  skipped (%s)\n", provider->Name));
  }
}

}  // namespace zun::cliapp

namespace zun::cliapp::infocmd {
Verdict Run(Context& ctx, const Words& words, bool) { return {false, InfoModule(ctx).cmdInfo(words)}; }
}  // namespace zun::cliapp::infocmd
