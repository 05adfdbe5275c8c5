// A service's .zun/php.ini and .zun/php-fpm.ini at work: loading them,
// refusing a deploy whose files are invalid, re-rendering and reloading the
// service's own pool from them, and saying whether the pool in force still
// matches them. Only a php service with its own pool applies them.
#include "app.h"
#include "domainmodel/names.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::cliapp {

// Entries are joined exactly as loaded, so key "a" with value "b" gives "a = b". An empty list
// gives no lines.
std::vector<std::string> poolSettingSourceLines(const std::vector<phpfpm::PoolSetting>& entries) {
  std::vector<std::string> lines;
  for (const auto& e : entries) lines.push_back(e.Key + " = " + e.Value);
  return lines;
}

// Both settings files and their examples live in the service's .zun folder, so every path is
// derived from this one.
std::string PHPPoolModule::phpSettingsDir(const std::string& domain, const std::string& service) const {
  return pathutil::Join({Store.ServiceDir(domain, service), ".zun"});
}

std::string PHPPoolModule::phpSettingsPath(const std::string& domain, const std::string& service) const {
  return pathutil::Join({phpSettingsDir(domain, service), "php.ini"});
}

std::string PHPPoolModule::phpPoolSettingsPath(const std::string& domain, const std::string& service) const {
  return pathutil::Join({phpSettingsDir(domain, service), "php-fpm.ini"});
}

// php.ini is read first. Its error returns at once and php-fpm.ini is then not read, so a caller
// sees only the first invalid file.
Result<PHPPoolModule::ServicePHPSettings> PHPPoolModule::loadPHPSettings(const std::string& domain, const std::string& service) {
  auto settings = phpfpm::LoadSettings(phpSettingsPath(domain, service));
  if (!settings) return Fail(settings.error());
  auto poolSettings = phpfpm::LoadPoolSettings(phpPoolSettingsPath(domain, service));
  if (!poolSettings) return Fail(poolSettings.error());
  return ServicePHPSettings{std::move(*settings), std::move(*poolSettings)};
}

namespace {
// Lstat counts a symbolic link as present even when its target is missing.
bool pathExists(const std::string& path) { return static_cast<bool>(osutil::Lstat(path)); }
}  // namespace

// Only a service with its own pool can fail here, through loading both files. For any other
// service the files are never parsed. Each file present only warns, and the info line explains why
// according to whether the type requires PHP.
Error PHPPoolModule::checkPHPSettings(const std::string& domain, const std::string& service) {
  if (ServiceRuntimeModule(*this).usesPerServicePHPFPM(domain, service)) {
    auto settings = loadPHPSettings(domain, service);
    return settings ? Error{} : settings.error();
  }
  bool any = false;
  for (const auto& path : {phpSettingsPath(domain, service), phpPoolSettingsPath(domain, service)}) {
    if (!pathExists(path)) continue;
    warn("%s is not applied to anything and was not checked", path);
    any = true;
  }
  // With neither file present, a service without its own pool passes silently.
  if (!any) return {};
  std::string type = Store.GetServiceType(domain, service);
  if (domainmodel::TemplateRequiresPHP(type)) {
    info(
        "This service uses the host-wide PHP_FPM_ENDPOINT; only a service with its own php-fpm pool gets "
        "per-service PHP settings.");
  } else {
    info("Per-service PHP settings apply to php services with their own php-fpm pool -- this one is %s.", type);
  }
  return {};
}

// Files[0] is php.ini and Files[1] is php-fpm.ini, and the indexes below rely on that order. A
// load error sets Err and returns with the comparison fields left at their defaults.
phpSettingsState PHPPoolModule::readPHPSettingsState(const std::string& domain, const std::string& service,
                                           const domainmodel::Service& record, const phpfpm::Version& version) {
  phpSettingsState state;
  for (const auto& path : {phpSettingsPath(domain, service), phpPoolSettingsPath(domain, service)}) {
    state.Files.push_back({path, pathExists(path), {}});
  }
  auto settings = phpfpm::LoadSettings(state.Files[0].Path);
  if (!settings) {
    state.Err = settings.error();
    return state;
  }
  state.Files[0].Lines = phpfpm::SettingLines(*settings);
  auto poolSettings = phpfpm::LoadPoolSettings(state.Files[1].Path);
  if (!poolSettings) {
    state.Err = poolSettings.error();
    return state;
  }
  state.Files[1].Lines = poolSettingSourceLines(*poolSettings);
  auto pool = buildPHPPool(domain, service, record);
  // When no pool can be built (no account or no recorded group), the listed lines are still
  // returned but no comparison is made.
  if (!pool) return state;
  pool->Version = version;
  // The settings are what is compared: the socket's group stays the one
  // the pool file gives, whatever the web server's workers are caught as
  // now (a reload under way, or an account changed, which the files check
  // reports on its own).
  pool->ListenGroup = poolSocketGroup(version);
  // Only the first line starting with listen.group is looked at, in a pool file read up to 1 MiB.
  // The text between the 12-character key and '=' must be blank, so a longer key is not taken,
  // though the loop still stops there. For "listen.group = web", eq is 13, substr(12, 1) is a
  // blank, and ListenGroup becomes "web". An unreadable file keeps the computed group.
  if (auto text = osutil::ReadRegularFile(phpfpm::PoolFilePath(version, domain, service), 1 << 20)) {
    for (const auto& line : strfmt::Split(*text, "\n")) {
      std::string_view l = strfmt::TrimSpace(line);
      if (!l.starts_with("listen.group")) continue;
      size_t eq = l.find('=');
      if (eq != std::string_view::npos && strfmt::TrimSpace(l.substr(12, eq - 12)).empty()) {
        pool->ListenGroup = std::string(strfmt::TrimSpace(l.substr(eq + 1)));
      }
      break;
    }
  }
  pool->Settings = *settings;
  pool->PoolSettings = *poolSettings;
  // Rendered is the text the pool file would have with these settings, kept for display next to
  // the comparison result.
  auto compared = phpfpm::PoolUpToDate(*pool);
  state.UpToDate = compared.upToDate;
  state.PoolRead = compared.readable;
  state.Rendered = phpfpm::PoolFileContent(*pool);
  return state;
}

// A missing service, or one without its own pool, is not an error: there is simply nothing to
// rewrite. Account, version and both settings files must all resolve before anything is written.
Error PHPPoolModule::rewritePHPPool(const std::string& domain, const std::string& service, bool force) {
  auto services = Store.LoadServices(domain);
  if (!services) return services.error();
  const domainmodel::Service* record = services->FindService(service);
  if (!record || !record->UsesPerServicePHPFPM()) return {};
  auto pool = buildPHPPool(domain, service, *record);
  if (!pool) return pool.error();
  auto [version, found] = phpfpm::ResolveVersion(record->PHPVersion);
  if (!found) {
    return errf("PHP %s is no longer detected on this host, so %s/%s's pool cannot be rewritten", record->PHPVersion,
                domain, service);
  }
  auto settings = loadPHPSettings(domain, service);
  if (!settings) return settings.error();
  pool->Version = version;
  pool->ListenGroup = poolSocketGroup(version);
  pool->Settings = settings->settings;
  pool->PoolSettings = settings->poolSettings;
  // Without force the write is skipped only when the pool on disk is both readable and matching.
  // An unreadable pool file is always rewritten.
  if (!force) {
    auto compared = phpfpm::PoolUpToDate(*pool);
    if (compared.upToDate && compared.readable) return {};
  }
  if (auto err = phpfpm::WritePool(*pool)) return err;
  // The example files are refreshed only after a successful write, so they track the PHP version
  // in force.
  writePHPSettingsExamples(domain, service, version);
  return {};
}

// A folder that cannot be created warns and skips both examples. A failed write of one file warns
// and still tries the other, since these are reference files only.
void PHPPoolModule::writePHPSettingsExamples(const std::string& domain, const std::string& service,
                                   const phpfpm::Version& version) {
  std::string dir = phpSettingsDir(domain, service);
  if (auto err = osutil::EnsureDir(dir)) {
    warn("could not create %s: %s", dir, err);
    return;
  }
  const std::pair<std::string, std::string> files[] = {
      {pathutil::Join({dir, "php.ini.example"}),
       phpfpm::renderPHPSettingsExample(phpSettingsPath(domain, service), version.Number)},
      {pathutil::Join({dir, "php-fpm.ini.example"}),
       phpfpm::renderPHPPoolSettingsExample(phpPoolSettingsPath(domain, service), version.Number)},
  };
  for (const auto& [path, text] : files) {
    if (auto err = osutil::WriteFileAtomic(path, text, 0644)) warn("could not write reference file %s: %s", path, err);
  }
}

// The rewrite is forced so the pool is written, and so reloaded, even when nothing changed. The
// settings are then read again only to show what is in force.
Error PHPPoolModule::cmdServiceReload(const std::string& domain, const std::string& service) {
  if (ServiceRuntimeModule(*this).usesPerServicePHPFPM(domain, service)) {
    if (auto err = rewritePHPPool(domain, service, true)) return err;
    auto settings = loadPHPSettings(domain, service);
    if (!settings) return settings.error();
    std::string version = Store.GetServicePHPVersion(domain, service);
    ok("Reloaded php-fpm %s pool for %s/%s", version, domain, service);
    // An empty php-fpm.ini result, whether the file is missing or sets nothing, is reported as
    // zun's defaults.
    std::string poolSource = settings->poolSettings.empty() ? "zun defaults" : phpPoolSettingsPath(domain, service);
    std::string text = strfmt::Sprintf("Process manager in force (%s):\n", poolSource);
    for (const auto& line : phpfpm::PoolSettingLines(settings->poolSettings)) text += "  " + line + "\n";
    if (!settings->settings.empty()) {
      text += strfmt::Sprintf("PHP settings in force (%s):\n", phpSettingsPath(domain, service));
      for (const auto& line : phpfpm::SettingLines(settings->settings)) text += "  " + line + "\n";
      Out->Write(text);
    } else {
      Out->Write(text);
      info("No PHP settings applied -- the pool uses PHP %s's own php.ini. Add %s to override.", version,
           phpSettingsPath(domain, service));
    }
    return {};
  }
  // A service without its own pool always fails here. The message differs for a PHP type served by
  // the host-wide endpoint and for any other type.
  std::string type = Store.GetServiceType(domain, service);
  if (domainmodel::TemplateRequiresPHP(type)) {
    return errf(
        "%s/%s uses the host-wide PHP_FPM_ENDPOINT, not a pool of its own -- there is no per-service PHP config to "
        "reload",
        domain, service);
  }
  return errf(
      "%s/%s is a %s service with no php-fpm pool -- nothing to reload here (process: zun service restart, web "
      "server: zun host reload)",
      domain, service, type);
}

// The cases are checked in order: an invalid file first, then configured settings (listing only
// files that set something, plus a drift notice), then files that exist but set nothing, then no
// files at all.
void PHPPoolModule::printPHPSettingsInfo(const std::string& domain, const std::string& service,
                               const domainmodel::Service& record, const phpfpm::Version& version) {
  phpSettingsState state = readPHPSettingsState(domain, service, record, version);
  std::string text;
  if (state.Err) {
    text = "  Settings  : INVALID -- " + state.Err.Message() + "\n";
  } else if (state.Configured()) {
    text = "  Settings  :\n";
    for (const auto& f : state.Files) {
      if (f.Lines.empty()) continue;
      text += "    " + f.Path + "\n";
      for (const auto& line : f.Lines) text += "      " + line + "\n";
    }
    if (state.Drifted()) {
      text += strfmt::Sprintf("    NOT APPLIED -- the running pool differs; run: zun service reload %s/%s\n", domain,
                              service);
    }
  } else if (state.Files[0].Exists || state.Files[1].Exists) {
    text = "  Settings  : none (the .zun settings files set nothing)\n";
  } else {
    text = "  Settings  : none (no php.ini or php-fpm.ini)\n";
  }
  Out->Write(text);
}

}  // namespace zun::cliapp
