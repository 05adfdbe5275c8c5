// `zun doctor`: whether the machine is set up for zun -- settings, the
// workspace, installed runtimes, database programs and tools, and four
// security findings. Reads only; version texts come from the programs.
#include <chrono>
#include <set>

#include "app.h"
#include "cliapp/doctor.h"
#include "cliapp/doctor_internal.h"
#include "dbbackup/dbbackup.h"
#include "osutil/file.h"
#include "domainmodel/names.h"
#include "osutil/identity.h"
#include "pathutil/pathutil.h"
#include "pm2/pm2.h"
#include "report_platform.h"
#include "ssl/ssl.h"
#include "version/version.h"
#include "x509/x509.h"

namespace zun::cliapp {

namespace {

// Removes the prefix only when the text starts with it, so other text passes through unchanged:
// "nginx version: nginx/X" becomes "nginx/X", while "X" stays "X".
std::string stripPrefix(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// The web-server row: nothing when the server is missing and not active.
void webServerRow(reporter& r, const config::Config& cfg, const std::string& name, const std::string& label,
                  const std::string& active, bool* failed) {
  // `active` is the configured host provider's name, so at most one of the two web-server rows can
  // be marked active.
  bool isActive = active == name;
  auto provider = hostprovider::New(name, cfg);
  hostprovider::BinaryPath bin;
  if (provider) bin = provider->Binary();
  // A binary that is found gets a version row whether or not it is the active server; both servers
  // can be listed at once.
  if (bin.found) {
    std::string ver = osutil::RunVersion(bin.path, {"-v"});
    // Only nginx's `-v` output is trimmed of its leading label, so the row reads "Nginx (active)
    // nginx/X" rather than repeating the name.
    if (name == "nginx") ver = stripPrefix(ver, "nginx version: ");
    r.OK("%s %s", label + (isActive ? " (active)" : ""), ver);
  } else if (isActive) {
    // A server that is missing but inactive gets no row at all; only the configured provider's
    // absence is a failure.
    r.Fail("%s not installed (host provider mismatch)", label);
    *failed = true;
  }
}

// The first of the two names on the search path; "" when neither is.
std::string firstOnPath(const std::string& a, const std::string& b) {
  // The order sets the preference: with both installed, `a` wins, so the doctor reports `php` over
  // `php-fpm` and `python3` over `python`.
  if (osutil::Exists(a)) return a;
  if (osutil::Exists(b)) return b;
  return "";
}

// A missing database program is only a warning here, never a failure, since any one of them may be
// unused on this machine.
void databaseRow(reporter& r, const std::string& label, const std::optional<std::string>& bin) {
  if (bin) {
    r.OK("%s %s", label, osutil::RunVersion(*bin, {"--version"}));
  } else {
    r.Warn("%s not installed", label);
  }
}

}  // namespace

// Renewal counts as scheduled if any known timer or cron path exists. Only presence is checked,
// not whether the timer is enabled or the job works.
bool certbotRenewalScheduled() {
  static const char* const schedules[] = {
      "/etc/systemd/system/timers.target.wants/certbot.timer", "/lib/systemd/system/certbot.timer",
      "/usr/lib/systemd/system/certbot.timer", "/etc/cron.d/certbot", "/etc/cron.daily/certbot"};
  for (const char* path : schedules) {
    if (osutil::Stat(path)) return true;
  }
  // Any entry in the launchd folders whose lowercased name contains "certbot" counts, so
  // "com.certbot.renew.plist" and "Certbot.plist" both match.
  for (const char* dir : {"/Library/LaunchDaemons", "/Library/LaunchAgents"}) {
    auto entries = osutil::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (strfmt::ToLower(e.name).find("certbot") != std::string::npos) return true;
    }
  }
  return false;
}

// Matches ".env" and ".env.production", but not ".envrc" or "app.env".
bool isEnvFileName(const std::string& name) { return name == ".env" || name.starts_with(".env."); }

// Returns each regular .env file under the root together with its lstat info, so callers can judge
// its mode without a second stat.
std::vector<std::pair<std::string, osutil::FileInfo>> workspaceEnvFiles(const std::string& root) {
  std::vector<std::pair<std::string, osutil::FileInfo>> found;
  // The root itself may be a link (a workspace kept on another disk); it is
  // what the operator named, so it is followed. Nothing under it is.
  auto top = osutil::Stat(root);
  // A missing root, or a root that is not a folder, yields an empty list rather than an error.
  if (!top || !top->isDir) return found;
  // Depth first, each folder's entries in name order: a stack of the
  // entries still to visit, the next one on top.
  std::vector<std::string> stack;
  auto pushEntries = [&](const std::string& dir) {
    auto entries = osutil::ReadDir(dir);
    if (!entries) return;
    // Entries are pushed last to first so the first listed one is popped first: listing a, b, c
    // pushes c, b, a, and a is visited next.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) stack.push_back(pathutil::Join({dir, it->name}));
  };
  pushEntries(root);
  while (!stack.empty()) {
    std::string path = stack.back();
    stack.pop_back();
    // An entry that vanished or cannot be stat'ed after listing is skipped, not reported.
    auto info = osutil::Lstat(path);
    if (!info) continue;
    if (info->isDir) {
      // A subfolder's entries go on top of the stack, so they are all visited before the
      // subfolder's later siblings.
      pushEntries(path);
      continue;
    }
    // Only regular files count: a link's own mode or list says nothing
    // about what it points to, and a change through it would change its
    // target.
    if (isEnvFileName(pathutil::Base(path)) && info->isRegular) found.emplace_back(path, *info);
  }
  return found;
}

std::vector<std::string> scanLooseEnvFiles(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& [path, info] : workspaceEnvFiles(root)) {
    // `mode & 07` keeps the bits for other accounts; any of read, write or execute flags the file.
    // 0644 gives 4 and is flagged; 0640 gives 0 and is not.
    if ((info.mode & 07) != 0) found.push_back(path);
  }
  return found;
}

// Gathers the paths that hold secrets or settings: the config file, each domain's two settings
// files, every .env under ZUN_HOME, database profiles, per-host SSL files and everything under the
// backups folder. Missing paths are dropped.
std::vector<std::string> privateFilePaths(const config::Config& cfg) {
  std::vector<std::string> found;
  // Lstat keeps only regular files, so a missing path or a link adds nothing.
  auto add = [&](const std::string& path) {
    auto info = osutil::Lstat(path);
    if (info && info->isRegular) found.push_back(path);
  };
  // An unreadable or missing folder lists as empty, so a workspace part that does not exist simply
  // contributes no paths.
  auto entries = [](const std::string& dir) {
    auto listed = osutil::ReadDir(dir);
    return listed ? *listed : std::vector<osutil::DirEntry>{};
  };
  add(cfg.ConfigFile);
  for (const auto& domain : entries(cfg.Domains)) {
    if (!domain.isDir) continue;
    for (const char* name : {"services.config.json", "zun.config.json"}) {
      add(pathutil::Join({cfg.Domains, domain.name, name}));
    }
  }
  // The services' own settings, secrets among them.
  for (const auto& env : workspaceEnvFiles(cfg.ZunHome)) found.push_back(env.first);
  std::string profiles = pathutil::Join({cfg.Configs, "database"});
  for (const auto& e : entries(profiles)) {
    if (e.name.ends_with(".env")) add(pathutil::Join({profiles, e.name}));
  }
  std::string hosts = pathutil::Join({cfg.SSL, "hosts"});
  for (const auto& host : entries(hosts)) {
    if (!host.isDir) continue;
    // Each host folder may hold any of the three files; those that are absent are dropped by
    // `add`.
    for (const char* name : {"privkey.pem", "ssl.json", "sync.json"}) add(pathutil::Join({hosts, host.name, name}));
  }
  // Every dump and archive, depth first in name order, no link followed:
  // the entries still to visit (path, folder or not), the next on top.
  std::vector<std::pair<std::string, bool>> stack;
  auto push = [&](const std::string& dir) {
    auto listed = entries(dir);
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) stack.emplace_back(pathutil::Join({dir, it->name}), it->isDir);
  };
  push(cfg.Backups);
  while (!stack.empty()) {
    auto [path, isDir] = stack.back();
    stack.pop_back();
    if (isDir) {
      push(path);
    } else {
      add(path);
    }
  }
  return found;
}

// `checked` is printed only when nothing is open. With open files, the count shown is how many
// were found readable.
void reportPrivateFileAccess(reporter& r, size_t checked, const std::vector<std::string>& open,
                             const std::string& user) {
  if (open.empty()) {
    r.OK("%d private file(s) checked: none readable by every account on this machine", checked);
    return;
  }
  r.Warn("private file(s) readable by every account on this machine -- %d found:", open.size());
  for (const auto& path : open) r.Item("%s", path);
  r.Note("They hold keys, passwords and service settings; zun writes them for you, SYSTEM and Administrators only.");
  // An empty user name leaves the `%USERNAME%` placeholder in the printed command, for the shell
  // to fill in.
  r.Note("Fix, per file: icacls <file> /inheritance:r /grant:r \"%s:F\" *S-1-5-18:F *S-1-5-32-544:F /remove:g "
         "*S-1-1-0 *S-1-5-11 *S-1-5-32-545",
         user.empty() ? "%USERNAME%" : user);
}

void DoctorModule::checkPrivateFileAccess(reporter& r) {
  std::vector<std::string> open;
  size_t checked = 0;
  for (const auto& path : privateFilePaths(Cfg)) {
    // When readability cannot be judged, the path is left out of `checked`. For example, 10 paths
    // with 2 undecidable report "8 private file(s) checked".
    auto admits = readableByAllLocalUsers(path);
    if (!admits) continue;
    ++checked;
    if (*admits) open.push_back(path);
  }
  auto me = osutil::CurrentUnixUser();
  reportPrivateFileAccess(r, checked, open, me ? me->user : std::string());
}

// Covers every service's hosts, enabled or not. A host shared by two services appears twice, and a
// failed listing yields none, so the renewal check stays silent.
std::vector<std::string> DoctorModule::letsEncryptHosts() {
  std::vector<std::string> hosts;
  auto refs = Store.ListAllServices();
  if (!refs) return hosts;
  for (const auto& ref : *refs) {
    for (const auto& host : ref.Service.Hosts) {
      auto loaded = ssl::LoadState(Cfg.SSL, host);
      if (loaded.found && loaded.state.Provider == "letsencrypt") hosts.push_back(host);
    }
  }
  return hosts;
}

bool DoctorModule::checkDisk(reporter& r) {
  // Only enabled services' places are measured, so a disabled site's disk does not raise a
  // finding.
  std::vector<domainmodel::ServiceRef> enabled;
  if (auto refs = Store.ListAllServices()) {
    for (auto& ref : *refs) {
      if (ref.Service.Enabled) enabled.push_back(std::move(ref));
    }
  }
  auto provider = Provider();
  // If the provider cannot be made, it is passed as null; the places are then gathered without it.
  auto fill = fullestDisk(diagnosis::diskPlaces(Cfg, Store, provider ? &*provider : nullptr, enabled));
  // When no place could be measured, the check passes without printing a row.
  if (!fill) return true;
  std::string text = diskFillText(*fill);
  if (fill->percent() < diskWarnPercent) {
    r.OK("%s", text);
    return true;
  }
  // The advice follows what ran out: inodes (many small files) or bytes.
  std::string advice = fill->byInodes() ? "delete files that are not needed: many small files use up inodes"
                                        : "free disk space (old backups/logs are the usual candidates)";
  // Below the warn threshold the row is OK, below the fail threshold it warns, and otherwise it
  // fails and makes the doctor fail.
  if (fill->percent() < diskFailPercent) {
    r.Warn("%s", text);
    r.Note("%s", advice);
    return true;
  }
  r.Fail("%s", text);
  r.Note("%s", advice);
  return false;
}

bool DoctorModule::checkCertificateValidity(reporter& r) {
  auto refs = Store.ListAllServices();
  if (!refs) return true;
  // Whole seconds since the Unix epoch, the unit `judgeValidity` is given alongside the
  // certificate's dates.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int valid = 0;
  bool ok = true;
  std::set<std::string> seen;
  for (const auto& ref : *refs) {
    if (!ref.Service.Enabled) continue;
    for (const auto& host : ref.Service.Hosts) {
      // Hosts are deduplicated case-insensitively, so "Example.com" on one service and
      // "example.com" on another are checked once.
      if (!seen.insert(strfmt::ToLower(host)).second) continue;
      auto loaded = ssl::LoadState(Cfg.SSL, host);
      // Hosts with no SSL state, a broken one, SSL disabled or no certificate path are skipped,
      // not failed.
      if (!loaded.found || loaded.err || !loaded.state.Enabled || loaded.state.CertFile.empty()) continue;
      // The certificate is read with a 16 MiB cap.
      auto text = osutil::ReadRegularFile(loaded.state.CertFile, 16 << 20);
      if (!text) continue;  // a copy only root may read: diagnose says so
      auto validity = x509::ValidityOf(*text);
      if (!validity) continue;
      auto judged = judgeValidity(*validity, now);
      // The fix line depends on the provider and on whether the certificate expired or is not yet
      // valid.
      std::string fix = certificateFix(host, loaded.state.Provider, judged.state == ValidityState::expired);
      if (judged.state == ValidityState::notYet) {
        r.Fail("cert %s: not valid until %s (UTC), valid to %s; clients refuse it until then", diagSafe(host),
               formatDateUTC(validity->notBefore), formatDateUTC(validity->notAfter));
        r.Note("Fix: %s", fix);
        ok = false;
      } else if (judged.state == ValidityState::expired) {
        r.Fail("cert %s: expired on %s (UTC)", diagSafe(host), formatDateUTC(validity->notAfter));
        r.Note("Fix: %s", fix);
        ok = false;
      } else {
        ++valid;
      }
    }
  }
  // The OK row appears only if no certificate failed and at least one was judged; with none on
  // record the section prints nothing.
  if (ok && valid > 0) r.OK("%d certificate(s) on record within their validity", valid);
  return ok;
}

bool DoctorModule::pm2ServiceEnabled() {
  auto refs = Store.ListAllServices();
  if (!refs) return false;
  for (const auto& ref : *refs) {
    if (ref.Service.Enabled && domainmodel::ProcessProviderFor(ref.Service.Type) == "pm2") return true;
  }
  return false;
}

// Warns only when root owns ZUN_HOME and the current process is not root. An unknown owner or a
// missing folder says nothing.
void DoctorModule::checkZunHomeOwnership(reporter& r) {
  if (!dirExists(Cfg.ZunHome)) return;
  auto owner = osutil::FileOwner(Cfg.ZunHome);
  if (!owner || owner->uid != 0 || rootstep::IsRoot()) return;
  r.Warn("ZUN_HOME (%s) is owned by root, but you are not", Cfg.ZunHome);
  // Quoted like the .env fix: a root with a space or a "$" pasted bare
  // would hand other paths to the operator.
  r.Note("Certificate sync cannot run while it is. Fix: sudo chown -R $(id -un) %s", shellQuote(Cfg.ZunHome));
}

void DoctorModule::checkOperatorIdentity(reporter& r) {
  if (!dirExists(Cfg.Domains)) return;
  auto domains = Store.ListDomains();
  if (!domains) return;
  std::map<uint32_t, std::string> owners;
  // Each owning account is kept once, with the first path seen as its example. Service-account
  // owners are ignored, since those folders belong to a service's own account.
  auto visit = [&](const std::string& path) {
    auto owner = osutil::FileOwner(path);
    if (!owner || owners.contains(owner->uid) || isServiceAccountUID(owner->uid)) return;
    owners[owner->uid] = path;
  };
  for (const auto& domain : *domains) {
    visit(Store.DomainDir(domain));
    auto services = Store.LoadServices(domain);
    if (!services) continue;
    for (const auto& svc : services->Services) {
      std::string dir = Store.ServiceDir(domain, svc.Name);
      visit(dir);
      visit(resolveDocroot(dir, svc));
    }
  }
  auto myUID = processUID();
  // With no owners found, or the process's own uid unknown, there is nothing to compare against.
  if (owners.empty() || !myUID) return;
  const std::string& configured = Cfg.OperatorUser;
  std::string me = accountLabel(*myUID);
  if (!configured.empty()) {
    std::vector<std::pair<std::string, std::string>> strays;
    // The comparison is by account label, not uid: every account whose label differs from
    // `zun_user` is listed with one folder it owns.
    for (const auto& [uid, path] : owners) {
      std::string label = accountLabel(uid);
      if (label != configured) strays.emplace_back(label, path);
    }
    if (strays.empty()) {
      r.OK("Service tree is owned by the configured zun account (%s)", configured);
      return;
    }
    r.Warn("%d director(ies) are not owned by the configured zun account (%s)", strays.size(), configured);
    for (const auto& [label, path] : strays) r.Item("%s owns %s", label, path);
    r.Note("Fix, per service: zun service chown <domain>/<service>");
    return;
  }
  // With no configured account, a single owner passes only if it is the account running zun.
  if (owners.size() == 1) {
    uint32_t uid = owners.begin()->first;
    if (uid == *myUID) {
      r.OK("Service tree is owned by a single account (%s)", accountLabel(uid));
      return;
    }
    r.Warn("Service tree is owned by %s, but you are running zun as %s", accountLabel(uid), me);
    r.Note("Nothing pins that down yet. Set zun_user in %s/host.env to make it the account zun expects.", Cfg.Configs);
    return;
  }
  // Several owners are reported whether or not the current account is among them.
  r.Warn("Service tree is split across %d accounts -- zun assumes one operator", owners.size());
  for (const auto& [uid, path] : owners) r.Item("%s owns %s", accountLabel(uid), path);
  r.Note("You are currently %s. Whichever account did not create a directory cannot write it,", me);
  r.Note("so `zun deploy` and `zun source pull` will fail for that half of the tree.");
  r.Note("Set zun_user in %s/host.env to name the account they should all be.", Cfg.Configs);
}

void DoctorModule::checkCertificateRenewalSchedule(reporter& r) {
  auto hosts = letsEncryptHosts();
  if (hosts.empty()) return;
  if (certbotRenewalScheduled()) {
    r.OK("Certificate renewal is scheduled (%d Let's Encrypt host(s))", hosts.size());
    return;
  }
  r.Warn("%d Let's Encrypt host(s) but no renewal schedule found on this machine", hosts.size());
  r.Note("Nothing will renew them, and they expire in 90 days. Check with: sudo certbot renew --dry-run");
  r.Note("Then schedule `certbot renew` (a systemd timer on Linux, a launchd job or cron entry on macOS).");
}

// These checks rely on Unix mode bits and owners; the access-list scan replaces them where
// `kUnixPermissions` is false.
void DoctorModule::securityChecks(reporter& r) {
  checkZunHomeOwnership(r);
  checkOperatorIdentity(r);
  checkCertificateRenewalSchedule(r);
  auto loose = scanLooseEnvFiles(Cfg.ZunHome);
  if (!loose.empty()) {
    r.Warn(".env file(s) readable by any account on this machine -- %d found:", loose.size());
    for (const auto& path : loose) r.Item("%s", path);
    // -H: a linked root is walked as the scan walks it; links under it
    // are still not followed.
    r.Note("Fix: find -H %s -type f \\( -name '.env' -o -name '.env.*' \\) -exec chmod 640 {} +",
           shellQuote(Cfg.ZunHome));
    r.Note("(0640, not 0600: a service running under its own account reads .env through its group.)");
  } else if (dirExists(Cfg.ZunHome)) {
    r.OK("No world-readable .env files found under ZUN_HOME");
  }
}

Verdict DoctorModule::cmdDoctor(const Words&, bool jsonMode) {
  reporter r = newReporter(jsonMode);
  std::string active = Cfg.HostProviderName();
  bool initialized = workspaceInitialized();
  // An uninitialized workspace fails from the start. Every Fail row below also sets `failed`,
  // while warnings never do.
  bool failed = !initialized;

  r.Line("ZUN Doctor");
  r.Line("==========");
  r.Blank();
  r.Section("Environment");
  r.Field("OS", std::string(version::OSDisplayName()));
  r.Field("Build", strfmt::Sprintf("%s/%s", version::TargetOS(), version::TargetArch()));
  r.Field("ZUN_ENV", Cfg.Env);
  r.Field("ZUN_HOME", Cfg.ZunHome);
  r.Field("Config", Cfg.ConfigFile);
  r.Field("Host Provider", active);
  if (initialized) {
    r.OK("Workspace initialized");
    if (!checkDisk(r)) failed = true;
    // The web server's workers walk to every site through ZUN_HOME.
    auto provider = active == "skip" ? Result<hostprovider::Provider>(Fail(errf("skip"))) : Provider();
    // `workersCannotReach` names the account and folder that block the path, or nothing when the
    // workers can reach ZUN_HOME.
    if (auto refusal = provider ? workersCannotReach(*provider, Cfg.ZunHome) : std::nullopt) {
      r.Fail("%s's workers (%s) may not enter %s, on the way to ZUN_HOME: no site there can answer", provider->Name,
             refusal->account, refusal->folder);
      r.Note("Fix: %s", refusal->fixLine());
      failed = true;
    }
  } else {
    r.Fail("Workspace not initialized (run: zun setup)");
  }

  r.Blank();
  r.Section("Runtimes");
  webServerRow(r, Cfg, "nginx", "Nginx", active, &failed);
  webServerRow(r, Cfg, "apache", "Apache", active, &failed);
  std::string php = firstOnPath("php", "php-fpm");
  if (!php.empty()) {
    r.OK("%s", osutil::RunVersion(php, {"--version"}));
  } else {
    r.Fail("PHP not installed");
    failed = true;
  }
  auto versions = phpfpm::DetectVersions();
  // Detected per-version pools are preferred. Failing that, a configured shared endpoint earns
  // only a warning, as does having neither.
  if (!versions.empty()) {
    r.OK("PHP-FPM per-service pools available: %s", phpVersionNumbers(versions));
  } else if (hostprovider::PHPFPMEndpoint(Cfg).second) {
    r.Warn("no per-version PHP-FPM pool.d layout detected; php services use the shared PHP_FPM_ENDPOINT");
  } else {
    r.Warn("PHP-FPM not detected (per-version or PHP_FPM_ENDPOINT); php services will fail their runtime check");
  }
  if (osutil::Exists("node")) {
    r.OK("Node.js %s", osutil::RunVersion("node", {"--version"}));
  } else {
    r.Fail("Node.js not installed");
    failed = true;
  }
  if (osutil::Exists("pm2")) {
    r.OK("PM2 %s", pm2::Version());
    // Asked without starting it: the doctor only looks.
    if (pm2ServiceEnabled() && !pm2::DaemonRunning()) {
      r.Warn("pm2 is not running: no pm2 app runs (start them with: zun run)");
    }
  } else {
    r.Warn("PM2 not installed");
  }
  if (osutil::Exists("go")) {
    r.OK("%s", osutil::RunVersion("go", {"version"}));
  } else {
    r.Fail("Go not installed");
    failed = true;
  }
  std::string python = firstOnPath("python3", "python");
  if (!python.empty()) {
    r.OK("%s", osutil::RunVersion(python, {"--version"}));
  } else {
    r.Fail("Python not installed");
    failed = true;
  }

  r.Blank();
  r.Section("Database");
  databaseRow(r, "MySQL Client", dbbackup::MySQLClientBin());
  databaseRow(r, "MySQL Server", dbbackup::MySQLServerBin());
  databaseRow(r, "MariaDB", dbbackup::MariaDBBin());
  databaseRow(r, "PostgreSQL", dbbackup::ClientBin("postgresql"));
  databaseRow(r, "Redis", dbbackup::RedisBin());
  databaseRow(r, "SQLite", dbbackup::ClientBin("sqlite"));

  r.Blank();
  r.Section("Other Tools");
  for (const auto& [program, label] : {std::pair{"git", "Git"}, {"zip", "Zip"}, {"gzip", "Gzip"}}) {
    if (osutil::Exists(program)) {
      r.OK("%s %s", label, osutil::RunVersion(program, {"--version"}));
    } else {
      r.Warn("%s not installed", label);
    }
  }

  r.Blank();
  r.Section("Security");
  if (!checkCertificateValidity(r)) failed = true;
  if (kUnixPermissions) {
    securityChecks(r);
  } else {
    checkPrivateFileAccess(r);
  }
  r.Blank();

  // In text mode the reporter has already printed each row, so only the verdict remains.
  if (!jsonMode) return {failed, {}};
  jsonio::Value doc = jsonio::Value::object();
  doc["schema"] = SchemaVersion;
  jsonio::Value fields = jsonio::Value::array();
  // The JSON document holds the same fields and checks the text rows showed, plus `failed`.
  for (const auto& f : r.Fields()) fields.push_back(toJSON(f));
  doc["environment"] = fields;
  jsonio::Value checks = jsonio::Value::array();
  for (const auto& c : r.Checks()) checks.push_back(toJSON(c));
  doc["checks"] = checks;
  doc["failed"] = failed;
  // The verdict carries `failed`, together with any error from writing the document.
  return {failed, writeJSON(doc)};
}

}  // namespace zun::cliapp

namespace zun::cliapp::doctorcmd {
// Builds a doctor module over the command's context and returns its verdict unchanged.
Verdict Run(Context& ctx, const Words& words, bool jsonMode) {
  return DoctorModule(ctx).cmdDoctor(words, jsonMode);
}
}  // namespace zun::cliapp::doctorcmd
