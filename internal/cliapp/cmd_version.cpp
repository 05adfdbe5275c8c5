// `zun version` (also -v, --version) and `zun env`: the program itself and
// the settings and detected paths the other commands use.
#include "cliapp/engine_uses.h"
#include "cliapp/service_runtime.h"
#include "cliapp/version.h"
#include "cliapp/version_internal.h"
#include "dbbackup/dbbackup.h"
#include "osutil/identity.h"
#include "pathutil/pathutil.h"
#include "report_platform.h"
#include "version/version.h"

namespace zun::cliapp {

// With a build number the tag is "v", the version and "-b" with the build, e.g. version 1.2.0 and
// build 7 give "v1.2.0-b7"; without one, the tag says the build is unknown.
std::string releaseTagFor(std::optional<int> build) {
  if (build) return strfmt::Sprintf("v%s-b%d", version::Version, *build);
  return strfmt::Sprintf("v%s (build unknown -- not built by scripts/build.sh)", version::Version);
}

std::string releaseTag() { return releaseTagFor(version::BuildNumber()); }

BuildRevisionInfo buildRevision() {
  return {version::RevisionID, version::RevisionTime, version::RevisionModified};
}

// An empty ID gives "unknown" even when a time is set. Otherwise the first seven characters (all
// of a shorter ID) are kept, "-dirty" is added when Modified is set, and a time is added in
// parentheses, e.g. "abc1234-dirty (T)".
std::string formatCommitFrom(const BuildRevisionInfo& rev) {
  if (rev.ID.empty()) return "unknown";
  std::string text = rev.ID.substr(0, 7);
  if (rev.Modified) text += "-dirty";
  if (!rev.Time.empty()) return strfmt::Sprintf("%s (%s)", text, rev.Time);
  return text;
}

std::string formatCommit() { return formatCommitFrom(buildRevision()); }

// An empty, absolute or unanchorable path is returned as it is. A relative one loses every leading
// "./" and is joined to workDir, e.g. "././zun" under "/w" gives "/w" + separator + "zun". Any
// "../" is kept.
std::string absoluteProgramPath(const std::string& reported, const std::string& workDir) {
  if (reported.empty() || pathutil::IsAbs(reported) || workDir.empty()) return reported;
  std::string rel = reported;
  while (rel.starts_with("./")) rel.erase(0, 2);
  return workDir + pathutil::Separator + rel;
}

// Each PRETTY_NAME= line replaces the last. The value loses trailing CR, spaces and tabs, and
// opening quotes are removed. A quoted value ends at its matching quote, or at the line's end if
// that quote is missing. Controls in the result are escaped.
std::pair<std::string, bool> osReleasePrettyName(std::string_view text) {
  std::string value;
  bool found = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // After the last line, end is the text's size, so pos passes it and the loop stops.
    pos = end + 1;
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string_view raw = line.substr(12);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    std::string out;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char quote = raw.front();
      for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        // Inside double quotes a backslash escapes $, ", `, \ (shell rules).
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        out.push_back(raw[i]);
      }
    } else {
      out = std::string(raw);
    }
    value = out;  // a later assignment wins, as in a shell
    found = true;
  }
  // A key whose value is empty counts as unknown, the same as no key.
  if (value.empty()) return {"", false};
  return {strfmt::EscapeControls(value), found};
}

// "distro" is left out when empty; every other key is always written.
jsonio::Value toJSON(const versionReport& r) {
  jsonio::Value v = jsonio::Value::object();
  v["schema"] = r.Schema;
  v["product"] = r.Product;
  v["version"] = r.Version;
  v["release"] = r.Release;
  v["commit"] = r.Commit;
  v["os"] = r.OS;
  if (!r.Distro.empty()) v["distro"] = r.Distro;
  v["build"] = r.Build;
  v["bin"] = r.Bin;
  v["workspace_initialized"] = r.WorkspaceInitialized;
  return v;
}

// distroKnown is kept apart from Distro and only decides the text line. If the executable cannot
// be found, Bin comes out empty.
versionReport VersionModule::buildVersionReport() {
  versionReport r;
  r.Schema = SchemaVersion;
  r.Product = std::string(version::ProductName);
  r.Version = std::string(version::Version);
  r.Build = strfmt::Sprintf("%s/%s", version::TargetOS(), version::TargetArch());
  r.Release = releaseTag();
  r.Commit = formatCommit();
  r.OS = std::string(version::OSDisplayName());
  auto [distro, known] = readDistro();
  r.Distro = distro;
  r.distroKnown = known;
  auto exe = osutil::Executable();
  r.Bin = absoluteProgramPath(exe ? *exe : std::string(), osutil::WorkingDir());
  r.WorkspaceInitialized = workspaceInitialized();
  return r;
}

void VersionModule::printVersionReport(const versionReport& r) {
  // The underline matches the product name's length.
  std::string text = r.Product + "\n" + std::string(r.Product.size(), '-') + "\n";
  text += strfmt::Sprintf("Version  : %s\nRelease  : %s\nCommit   : %s\nOS       : %s\n", r.Version, r.Release,
                          r.Commit, r.OS);
  if (r.distroKnown) text += strfmt::Sprintf("Distro   : %s\n", r.Distro);
  text += strfmt::Sprintf("Build    : %s\nBin      : %s\n", r.Build, r.Bin);
  Out->Write(text);
  reporter rep(Out, colorEnabled());
  if (r.WorkspaceInitialized) {
    rep.OK("Workspace initialized");
  } else {
    rep.Fail("Workspace not initialized (run: zun setup)");
  }
}

// In JSON mode the write's error is returned. In text mode none is returned; failed writes are
// left for outputLost.
Error VersionModule::cmdVersion(bool jsonMode) {
  versionReport r = buildVersionReport();
  if (jsonMode) return writeJSON(toJSON(r));
  printVersionReport(r);
  return {};
}

// Maps a detected engine label to its lowercase engine name. Any other label, the empty one
// included, gives "".
std::string engineForLabel(const std::string& label) {
  if (label == "MySQL") return "mysql";
  if (label == "MariaDB") return "mariadb";
  if (label == "PostgreSQL") return "postgresql";
  if (label == "SQL Server") return "sqlserver";
  if (label == "SQLite") return "sqlite";
  return "";
}

std::string dbEngineForDetect() { return engineForLabel(dbbackup::DetectEngine()); }

// The words are ignored. Each line pads its label to 19 columns, so the values line up.
Error VersionModule::cmdEnv(const Words&) {
  auto line = [](const std::string& label, const std::string& value) {
    return strfmt::Sprintf("%-19s: %s\n", label, value);
  };
  std::string text = "ZUN Environment\n---------------\n";
  text += line("OS", std::string(version::OSDisplayName()));
  text += line("ZUN_ENV", Cfg.Env);
  text += line("CONFIG_FILE", Cfg.ConfigFile);
  text += line("ZUN_HOME", Cfg.ZunHome);
  text += line("ZUN_DOMAINS", Cfg.Domains);
  text += line("ZUN_BACKUPS", Cfg.Backups);
  text += line("HOST_PROVIDER", Cfg.HostProviderName());
  // Both servers are listed whichever one is configured.
  for (const char* name : {"nginx", "apache"}) {
    std::string upper = name == std::string("nginx") ? "NGINX" : "APACHE";
    auto provider = hostprovider::New(name, Cfg);
    if (!provider) continue;  // both names are always known
    auto bin = provider->Binary();
    text += line(upper + "_BIN", bin.found ? bin.path : "not found");
    text += line(upper + "_AVAILABLE", provider->SitesAvailable());
    text += line(upper + "_ENABLED", provider->SitesEnabled());
    text += line(upper + "_LOG_DIR", provider->LogDir());
  }
  auto [endpoint, haveEndpoint] = hostprovider::PHPFPMEndpoint(Cfg);
  text += line("PHP_FPM_ENDPOINT", haveEndpoint ? endpoint : "not configured");
  auto versions = phpfpm::DetectVersions();
  text += line("PHP_FPM_VERSIONS", versions.empty()
                                       ? "none detected (per-service pools unavailable, using PHP_FPM_ENDPOINT)"
                                       : phpVersionNumbers(versions) + " (per-service pools available)");
  text += line("DB_ENGINE", dbbackup::DetectEngine());
  // The client is looked up by the engine name taken from the same detected label. An unknown
  // label passes "".
  auto client = dbbackup::ClientBin(dbEngineForDetect());
  text += line("DB_CLIENT_BIN", client ? *client : "not found");
  Out->Write(text);
  return {};
}

}  // namespace zun::cliapp

namespace zun::cliapp::versioncmd {
// The verdict never reports a found problem; only an error from the command fails the run.
Verdict Run(Context& ctx, const Words&, bool jsonMode) { return {false, VersionModule(ctx).cmdVersion(jsonMode)}; }
Verdict Env(Context& ctx, const Words& words, bool) { return {false, VersionModule(ctx).cmdEnv(words)}; }
}  // namespace zun::cliapp::versioncmd
