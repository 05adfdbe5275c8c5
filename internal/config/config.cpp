/*
 * Reads, merges and rewrites the key=value settings files that a run's Config is built from.
 * ParseKV and keptLines both read a file as a stream of chunks, joining the pieces of each line
 * and refusing any line over kMaxLine. Load resolves the environment, workspace and derived
 * folders, then parses the settings file and host.env, strips root-only keys from whichever one a
 * root run finds changeable by another account, and fills fields through applyBinFields, settings
 * file first. Save writes its own keys in a fixed order and then appends every line of the old
 * file that savedKey does not claim. SaveHostEnv only creates host.env; it never changes an
 * existing one.
 */
#include "config.h"

#include <algorithm>
#include <set>

#include "osutil/osutil.h"
#include "osutil/file.h"
#include "osutil/identity.h"
#include "pathutil/pathutil.h"
#include "rootstep/rootstep.h"
#include "strfmt/strfmt.h"

namespace zun::config {
namespace {

// A line, without its line feed, must fit the reader's 64 KiB buffer.
constexpr size_t kMaxLine = 64 * 1024 - 1;

// Only an empty field is filled, so whichever map is applied first keeps its value. For example,
// nginx_bin in the settings file beats NGINX_BIN in host.env.
void setIfEmpty(std::string* field, const KV& kv, std::initializer_list<const char*> keys) {
  std::string value;
  if (field->empty() && lookup(kv, keys, &value)) *field = value;
}

// Load calls this once per map, the settings file before host.env; each guarded field keeps the
// first non-empty value found.
void applyBinFields(Config& c, const KV& kv) {
  setIfEmpty(&c.HostProvider, kv, {"host_provider", "HOST_PROVIDER"});
  std::string ssl;
  // An empty value never reaches normalizeSSLProvider here, since lookup treats empty as absent;
  // "skip" and "none" both become "none".
  if (c.SSLProvider.empty() && lookup(kv, {"ssl_provider", "ZUN_DEFAULT_SSL_PROVIDER"}, &ssl)) {
    c.SSLProvider = normalizeSSLProvider(ssl);
  }
  struct BinKeys {
    RuntimeBin* bin;
    const char *bin1, *bin2, *ver1, *ver2;
  };
  // Each row names the field, then its lower-case and upper-case keys for the program and for its
  // version; the lower-case key is tried first.
  const BinKeys bins[] = {
      {&c.Nginx, "nginx_bin", "NGINX_BIN", "nginx_version", "NGINX_VERSION"},
      {&c.Apache, "apache_bin", "APACHE_BIN", "apache_version", "APACHE_VERSION"},
      {&c.Certbot, "certbot_bin", "CERTBOT_BIN", "certbot_version", "CERTBOT_VERSION"},
      {&c.PHP, "php_bin", "PHP_BIN", "php_version", "PHP_VERSION"},
      {&c.PHPFPM, "php_fpm_bin", "PHP_FPM_BIN", "php_fpm_version", "PHP_FPM_VERSION"},
      {&c.Node, "node_bin", "NODE_BIN", "node_version", "NODE_VERSION"},
      {&c.NPM, "npm_bin", "NPM_BIN", "npm_version", "NPM_VERSION"},
      {&c.PM2, "pm2_bin", "PM2_BIN", "pm2_version", "PM2_VERSION"},
      {&c.Git, "git_bin", "GIT_BIN", "git_version", "GIT_VERSION"},
  };
  for (const auto& b : bins) {
    setIfEmpty(&b.bin->Bin, kv, {b.bin1, b.bin2});
    setIfEmpty(&b.bin->Version, kv, {b.ver1, b.ver2});
  }
  setIfEmpty(&c.PHPFPMEndpoint, kv, {"PHP_FPM_ENDPOINT"});
  setIfEmpty(&c.NginxSitesAvailable, kv, {"NGINX_SITES_AVAILABLE"});
  setIfEmpty(&c.NginxSitesEnabled, kv, {"NGINX_SITES_ENABLED"});
  setIfEmpty(&c.NginxLogDir, kv, {"NGINX_LOG_DIR"});
  setIfEmpty(&c.NginxTestCommand, kv, {"NGINX_TEST_COMMAND"});
  setIfEmpty(&c.NginxReloadCommand, kv, {"NGINX_RELOAD_COMMAND"});
  setIfEmpty(&c.ApacheSitesAvailable, kv, {"APACHE_SITES_AVAILABLE"});
  setIfEmpty(&c.ApacheSitesEnabled, kv, {"APACHE_SITES_ENABLED"});
  setIfEmpty(&c.ApacheLogDir, kv, {"APACHE_LOG_DIR"});
  setIfEmpty(&c.ApacheTestCommand, kv, {"APACHE_TEST_COMMAND"});
  setIfEmpty(&c.ApacheReloadCommand, kv, {"APACHE_RELOAD_COMMAND"});
  setIfEmpty(&c.LetsEncryptEmail, kv, {"letsencrypt_email", "LETSENCRYPT_EMAIL"});
  std::string agree;
  // The optional is tested for presence, not truth, so a value of false from the first map still
  // blocks the second. The match is case-sensitive: "TRUE" and "on" both give false.
  if (!c.LetsEncryptAgreeTOS && lookup(kv, {"letsencrypt_agree_tos", "LETSENCRYPT_AGREE_TOS"}, &agree)) {
    c.LetsEncryptAgreeTOS = agree == "true" || agree == "1" || agree == "yes";
  }
  std::string php;
  // This field has no emptiness guard, so each call overwrites it, and host.env's value (applied
  // second) wins over the settings file's.
  if (lookup(kv, {"php_enabled", "PHP_ENABLED"}, &php)) {
    c.PHPEnabled = php == "true" || php == "1" || php == "yes";
  }
}

// The settings a root run takes from no file that a non-root account can
// change: those that name a program or a command line to run, and the web
// servers' site and log folders (root links and writes host files into the
// site folders, and the server opens its log files as root).
const char* const kRootOnlyKeys[] = {
    "nginx_bin",           "NGINX_BIN",           "apache_bin",           "APACHE_BIN",
    "certbot_bin",         "CERTBOT_BIN",         "php_bin",              "PHP_BIN",
    "php_fpm_bin",         "PHP_FPM_BIN",         "node_bin",             "NODE_BIN",
    "npm_bin",             "NPM_BIN",             "pm2_bin",              "PM2_BIN",
    "git_bin",             "GIT_BIN",             "NGINX_SITES_AVAILABLE", "NGINX_SITES_ENABLED",
    "NGINX_LOG_DIR",       "NGINX_TEST_COMMAND",  "NGINX_RELOAD_COMMAND", "APACHE_SITES_AVAILABLE",
    "APACHE_SITES_ENABLED", "APACHE_LOG_DIR",     "APACHE_TEST_COMMAND",  "APACHE_RELOAD_COMMAND"};

// Takes those settings out of a file's map; the names of those that had a
// value are added to ignored, each once.
void dropRootOnlySettings(KV& kv, std::vector<std::string>* ignored) {
  // Every listed key is erased, even one with an empty value, but only keys with a value are
  // reported. Because ignored is shared by both files' calls, the find keeps each name listed
  // once.
  for (const char* key : kRootOnlyKeys) {
    auto it = kv.find(key);
    if (it == kv.end()) continue;
    if (!it->second.empty() && std::find(ignored->begin(), ignored->end(), key) == ignored->end()) {
      ignored->push_back(key);
    }
    kv.erase(it);
  }
}

}  // namespace

// Keys are tried in the given order, and an empty value counts as absent; on false, *value is left
// untouched.
bool lookup(const KV& kv, std::initializer_list<const char*> keys, std::string* value) {
  for (const char* key : keys) {
    auto it = kv.find(key);
    if (it != kv.end() && !it->second.empty()) {
      *value = it->second;
      return true;
    }
  }
  return false;
}

// No case folding: "None" is returned as it is.
std::string normalizeSSLProvider(const std::string& value) {
  if (value.empty() || value == "none" || value == "skip") return "none";
  return value;
}

// The prefix is expected to end in a separator. The second test also accepts the folder itself:
// "/opt" matches "/opt/", but "/optx" does not. An empty prefix matches any path through
// starts_with.
bool hasPathPrefix(const std::string& path, const std::string& prefix) {
  if (path.starts_with(prefix)) return true;
  return !prefix.empty() && path == prefix.substr(0, prefix.size() - 1);
}

// Only one matching outer pair is removed, and nothing inside is unescaped. A lone quote
// character, or a mismatched pair like 'a", is returned unchanged.
std::string unquote(std::string_view value) {
  if (value.size() >= 2) {
    char q = value.front();
    if ((q == '"' || q == '\'') && value.back() == q) return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

// Whitespace inside the key is removed too, so "nginx bin" reads as "nginxbin".
std::string stripSpace(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

namespace {

// The cut at '#' comes before the '=' search, so a value can never hold '#', even inside quotes. A
// line without '=' or with an empty key is ignored, and a later line with the same key overwrites
// an earlier one.
void parseLine(KV& kv, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key = stripSpace(line.substr(0, eq));
  if (key.empty()) return;
  kv[key] = unquote(strfmt::TrimSpace(line.substr(eq + 1)));
}

}  // namespace

// A missing file gives an empty map rather than an error; any other read failure is returned.
Result<KV> ParseKV(const std::string& path) {
  KV kv;
  // Streamed line by line: the line limit holds while reading, so an
  // endless or huge file costs one line's worth of memory, not the file.
  std::string line;
  bool tooLong = false;
  auto err = osutil::ReadRegularFile(path, [&](std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // The limit is checked before appending, so a line whose pieces together pass kMaxLine stops
      // the read instead of growing the buffer.
      if (line.size() + part.size() > kMaxLine) {
        tooLong = true;
        return false;
      }
      line.append(part);
      // Without a line feed, the piece stays in line and is joined with the start of the next
      // chunk.
      if (nl == std::string_view::npos) break;
      parseLine(kv, line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    return true;
  });
  if (err) {
    if (errors::IsNotExist(err)) return kv;
    return Fail(err);
  }
  if (tooLong) return Fail(Errorf("read %s: line longer than 64 KiB", path));
  // A final line with no line feed still counts.
  if (!line.empty()) parseLine(kv, line);
  return kv;
}

// Links are resolved only when the path exists. Otherwise an absolute path is just cleaned, and a
// relative one is joined onto the working folder.
std::string WorkspaceOf(const std::string& zunHome) {
  if (zunHome.empty()) return "";
  if (auto real = osutil::RealPath(zunHome)) return *real;
  if (pathutil::IsAbs(zunHome)) return pathutil::Clean(zunHome);
  return pathutil::Join({osutil::WorkingDir(), zunHome});
}

std::string RootSettingsFile() {
  // Root is found by user id 0, not by name.
  auto root = osutil::LookupUserID("0");
  if (!root || root->home.empty() || !pathutil::IsAbs(root->home)) return "";
  return pathutil::Join({root->home, ".zun", "config"});
}

KV RootSettings() {
  std::string path = RootSettingsFile();
  // A missing file, one another account can change, or one that fails to parse all give an empty
  // map.
  if (path.empty() || !osutil::Lstat(path) || rootstep::NonRootCanChange(path)) return {};
  auto kv = ParseKV(path);
  return kv ? *kv : KV{};
}

// What is returned is the file's path, and the maps looked at are the ones kept after root-only
// keys were dropped.
std::string Config::SettingSource(std::initializer_list<const char*> keys) const {
  std::string value;
  if (lookup(FileSettings, keys, &value)) return ConfigFile;
  if (lookup(HostEnvSettings, keys, &value)) return HostEnvFile;
  return "";
}

std::string Config::HostProviderName() const { return HostProvider.empty() ? "nginx" : HostProvider; }

std::string Config::SSLProviderName() const { return SSLProvider.empty() ? "none" : SSLProvider; }

Result<Config> Load() {
  Config c;
  std::string home = osutil::HomeDir();
  c.ConfigFile = osutil::Getenv("ZUN_CONFIG_FILE");
  if (c.ConfigFile.empty()) c.ConfigFile = pathutil::Join({home, ".zun", "config"});
  // Whether the file exists is checked before parsing, since ParseKV gives the same empty map for
  // a missing file and an empty one.
  bool configExists = osutil::Stat(c.ConfigFile).has_value();

  auto file = ParseKV(c.ConfigFile);
  if (!file) return Fail(file.error());

  c.Env = osutil::Getenv("ZUN_ENV");
  // The environment variable beats the settings file, which is read before the environment is
  // inferred.
  if (c.Env.empty()) lookup(*file, {"environment", "ZUN_ENV"}, &c.Env);
  c.OperatorUser = osutil::Getenv("ZUN_USER");
  c.ZunHome = osutil::Getenv("ZUN_HOME");
  if (c.ZunHome.empty()) lookup(*file, {"zun_home", "ZUN_HOME"}, &c.ZunHome);
  if (c.Env.empty()) {
    // The environment is inferred only when a settings file exists and names the workspace. For
    // example, with no ZUN_ENV and zun_home=/srv/zun on unix, the result is production; without a
    // settings file it is development.
    c.Env = configExists && !c.ZunHome.empty() ? inferEnvironmentFromZunHome(c.ZunHome) : "development";
  }
  // The default workspace depends on the environment just chosen, which matters on Windows.
  if (c.ZunHome.empty()) c.ZunHome = DefaultZunHome(c.Env);

  c.Domains = pathutil::Join({c.ZunHome, "domains"});
  c.Backups = pathutil::Join({c.ZunHome, "backups"});
  c.Configs = pathutil::Join({c.ZunHome, "configs"});
  c.Logs = pathutil::Join({c.ZunHome, "logs"});
  c.SSL = pathutil::Join({c.ZunHome, "ssl"});
  c.ACME = pathutil::Join({c.SSL, "acme"});
  c.Tmp = osutil::Getenv("TMPDIR");
  if (c.Tmp.empty()) c.Tmp = osutil::SystemTempDir();

  std::string hostEnvPath = pathutil::Join({c.Configs, "host.env"});
  auto hostEnv = ParseKV(hostEnvPath);
  if (!hostEnv) return Fail(hostEnv.error());
  // Only a root run pays for these checks (a walk up each path).
  if (rootstep::RootOverNonRootFiles({c.ZunHome, c.ConfigFile, hostEnvPath})) {
    c.SystemProgramsOnly = true;
    if (rootstep::RootOverNonRootFiles({c.ConfigFile})) dropRootOnlySettings(*file, &c.IgnoredSettings);
    if (rootstep::RootOverNonRootFiles({hostEnvPath})) dropRootOnlySettings(*hostEnv, &c.IgnoredSettings);
  }
  // The order sets precedence: for every guarded field, the settings file beats host.env.
  applyBinFields(c, *file);
  applyBinFields(c, *hostEnv);
  c.FileSettings = *file;
  c.HostEnvSettings = *hostEnv;
  c.HostEnvFile = hostEnvPath;

  // For the operator account, the order is reversed: ZUN_USER, then host.env, then the settings
  // file.
  if (c.OperatorUser.empty() && !lookup(*hostEnv, {"zun_user", "ZUN_USER"}, &c.OperatorUser)) {
    lookup(*file, {"zun_user", "ZUN_USER"}, &c.OperatorUser);
  }
  return c;
}

namespace {

// The keys Save writes, with their upper-case aliases: an old line under
// one of them would only repeat (or, for an alias, shadow nothing) what
// Save writes anew.
bool savedKey(const std::string& key) {
  // The set is built once, on the first call. Each tool key is added with its upper-case alias,
  // for example "php_fpm_bin" and "PHP_FPM_BIN"; PHP_FPM_ENDPOINT is listed only in upper case.
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> k = {
        "environment", "ZUN_ENV", "zun_home", "ZUN_HOME", "host_provider", "HOST_PROVIDER", "ssl_provider",
        "ZUN_DEFAULT_SSL_PROVIDER", "letsencrypt_agree_tos", "LETSENCRYPT_AGREE_TOS", "letsencrypt_email",
        "LETSENCRYPT_EMAIL", "php_enabled", "PHP_ENABLED", "PHP_FPM_ENDPOINT"};
    for (std::string tool : {"nginx", "apache", "certbot", "php", "php_fpm", "node", "npm", "pm2", "git"}) {
      for (std::string suffix : {"_bin", "_version"}) {
        k.insert(tool + suffix);
        k.insert(strfmt::ToUpper(tool + suffix));
      }
    }
    return k;
  }();
  return keys.count(key) > 0;
}

// The lines of the old file that Save does not write itself, as they
// were: the operator's own settings (zun_user, the web-server overrides),
// comments and keys this program does not read.
Result<std::string> keptLines(const std::string& path) {
  std::string kept;
  std::string line;
  // The key is found the same way parseLine finds it, but the raw line is kept, '\r' and comment
  // included. A commented-out line such as "# nginx_bin=x" has no '=' before the '#', so it is
  // kept.
  auto keep = [&](std::string_view raw) {
    std::string_view body = raw;
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    if (auto hash = body.find('#'); hash != std::string_view::npos) body = body.substr(0, hash);
    auto eq = body.find('=');
    if (eq != std::string_view::npos && savedKey(stripSpace(body.substr(0, eq)))) return;
    kept.append(raw);
    kept.push_back('\n');
  };
  auto err = osutil::ReadRegularFile(path, [&](std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      // Unlike ParseKV, the length is checked after appending; either way a line over kMaxLine
      // ends the read.
      if (line.size() > kMaxLine) return false;
      if (nl == std::string_view::npos) break;
      keep(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    return true;
  });
  if (err) {
    // With no old file there is nothing to keep.
    if (errors::IsNotExist(err)) return std::string();
    return Fail(err);
  }
  if (line.size() > kMaxLine) return Fail(Errorf("read %s: line longer than 64 KiB", path));
  if (!line.empty()) keep(line);
  return kept;
}

}  // namespace

// If the old file cannot be read, nothing is written, so its lines are never lost. The whole text
// is built first and then replaced atomically, with mode 0600.
Error Config::Save() const {
  if (auto err = osutil::MkdirAll(pathutil::Dir(ConfigFile), 0755)) return err;
  auto kept = keptLines(ConfigFile);
  if (!kept) return Errorf("cannot read %s to keep the settings setup does not write: %w", ConfigFile, kept.error());
  std::string text;
  auto line = [&](const char* key, const std::string& value) { text += strfmt::Sprintf("%s=%s\n", key, value); };
  line("environment", Env);
  line("zun_home", ZunHome);
  // This writes HostProviderName rather than the field, so an empty provider is saved as "nginx".
  line("host_provider", HostProviderName());
  // Empty values are still written, such as "nginx_bin=". They read back as absent, since lookup
  // skips empty values.
  line("nginx_bin", Nginx.Bin);
  line("nginx_version", Nginx.Version);
  line("apache_bin", Apache.Bin);
  line("apache_version", Apache.Version);
  line("ssl_provider", SSLProviderName());
  line("certbot_bin", Certbot.Bin);
  line("certbot_version", Certbot.Version);
  // The acceptance of the terms is written only once it has been set, so an unset value stays
  // unset when the file is read back.
  if (LetsEncryptAgreeTOS) line("letsencrypt_agree_tos", *LetsEncryptAgreeTOS ? "true" : "false");
  if (!LetsEncryptEmail.empty()) line("letsencrypt_email", LetsEncryptEmail);
  line("php_enabled", PHPEnabled ? "true" : "false");
  line("php_bin", PHP.Bin);
  line("php_version", PHP.Version);
  line("php_fpm_bin", PHPFPM.Bin);
  line("php_fpm_version", PHPFPM.Version);
  if (!PHPFPMEndpoint.empty()) line("PHP_FPM_ENDPOINT", PHPFPMEndpoint);
  line("node_bin", Node.Bin);
  line("node_version", Node.Version);
  line("npm_bin", NPM.Bin);
  line("npm_version", NPM.Version);
  line("pm2_bin", PM2.Bin);
  line("pm2_version", PM2.Version);
  line("git_bin", Git.Bin);
  line("git_version", Git.Version);
  text += *kept;
  return osutil::WriteFileAtomic(ConfigFile, text, 0600);
}

// Any path that Stat succeeds on counts as existing and returns at once, so a host.env the
// operator has edited is never overwritten. The web server's name is written as given.
Error SaveHostEnv(const std::string& path, const std::string& webServer) {
  if (osutil::Stat(path)) return {};
  if (auto err = osutil::MkdirAll(pathutil::Dir(path), 0755)) return err;
  std::string text = "HOST_PROVIDER=" + webServer + "\n";
  text +=
      "# Optional overrides:\n"
      "# NGINX_SITES_AVAILABLE=/etc/nginx/sites-available\n"
      "# NGINX_SITES_ENABLED=/etc/nginx/sites-enabled\n"
      "# NGINX_LOG_DIR=/var/log/nginx\n"
      "# NGINX_TEST_COMMAND=sudo nginx -t\n"
      "# NGINX_RELOAD_COMMAND=sudo systemctl reload nginx\n"
      "# APACHE_SITES_AVAILABLE=/etc/apache2/sites-available\n"
      "# APACHE_SITES_ENABLED=/etc/apache2/sites-enabled\n"
      "# APACHE_LOG_DIR=/var/log/apache2\n"
      "# APACHE_TEST_COMMAND=sudo apachectl configtest\n"
      "# APACHE_RELOAD_COMMAND=sudo systemctl reload apache2\n"
      "# PHP_FPM_ENDPOINT=unix:/run/php/php8.4-fpm.sock\n";
  return osutil::WriteFileAtomic(path, text, 0644);
}

}  // namespace zun::config
