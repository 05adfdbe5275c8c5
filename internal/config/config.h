// The settings of one run, resolved from environment variables, the
// configuration file and the workspace's host.env, and the key=value format
// those files share.
//
// Entry points: Load, Config::Save (its own keys in their fixed order, then
// every other line of the old file as it was), SaveHostEnv, RootSettings,
// WorkspaceOf.
//
// Invariants:
// - Settings files are read line by line as regular files only; a root run
//   reads them through rootstep's walk, never through another account's link.
// - A root run over a workspace or settings file another account can change
//   drops the *_bin settings and the web servers' test and reload commands,
//   site and log folders (IgnoredSettings, warned about once) and sets
//   SystemProgramsOnly: no program, folder or log of root's lands where the
//   operator's account chose.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace zun::config {

using KV = std::map<std::string, std::string>;

struct RuntimeBin {
  std::string Bin;
  std::string Version;
};

struct Config {
  std::string Env;
  std::string ConfigFile;
  std::string OperatorUser;
  std::string ZunHome;
  std::string Domains;
  std::string Backups;
  std::string Configs;
  std::string Logs;
  std::string SSL;
  std::string ACME;
  std::string Tmp;
  std::string HostProvider;
  std::string SSLProvider;
  // certbot's first registration: the operator's acceptance of the
  // certificate authority's terms, and the address for its notices.
  // (absent until a configuration names it; the first one that does wins)
  std::optional<bool> LetsEncryptAgreeTOS;
  std::string LetsEncryptEmail;
  RuntimeBin Nginx;
  RuntimeBin Apache;
  std::string NginxSitesAvailable;
  std::string NginxSitesEnabled;
  std::string NginxLogDir;
  std::string NginxTestCommand;
  std::string NginxReloadCommand;
  std::string ApacheSitesAvailable;
  std::string ApacheSitesEnabled;
  std::string ApacheLogDir;
  std::string ApacheTestCommand;
  std::string ApacheReloadCommand;
  RuntimeBin Certbot;
  RuntimeBin PHP;
  RuntimeBin PHPFPM;
  bool PHPEnabled = false;
  std::string PHPFPMEndpoint;
  RuntimeBin Node;
  RuntimeBin NPM;
  RuntimeBin PM2;
  RuntimeBin Git;
  // A run with root rights over a workspace or settings file that a
  // non-root account can change (certbot's renewal hook over the
  // operator's workspace): no program, command line or folder named in such
  // a file is used, so its *_bin settings and the web servers' test and
  // reload commands, site and log folders are left out (IgnoredSettings
  // names those that were there); the web server's own program is taken
  // from the system's folders, its folders from root's own settings file or
  // the defaults.
  bool SystemProgramsOnly = false;
  std::vector<std::string> IgnoredSettings;
  // The settings file's and host.env's keys as read, and host.env's path:
  // which file a setting came from (SettingSource).
  KV FileSettings;
  KV HostEnvSettings;
  std::string HostEnvFile;

  // The file the first of the keys that has a value was taken from (the
  // settings file before host.env); "" when neither names it.
  std::string SettingSource(std::initializer_list<const char*> keys) const;

  // The web server: HostProvider, "nginx" when empty.
  std::string HostProviderName() const;
  // The certificate provider: SSLProvider, "none" when empty.
  std::string SSLProviderName() const;
  // Writes the configuration file anew from this Config.
  Error Save() const;
};

Result<Config> Load();
Result<KV> ParseKV(const std::string& path);
Error SaveHostEnv(const std::string& path, const std::string& webServer);
std::string DefaultZunHome(const std::string& env);
// The workspace root as the files zun writes outside it name it (pool
// files, host files, root's copy folders): absolute, links resolved.
std::string WorkspaceOf(const std::string& zunHome);
std::string inferEnvironmentFromZunHome(const std::string& root);

// Root's own settings file: .zun/config in root's home ("/root/.zun/config"
// on Debian); "" where there is no such account (Windows).
std::string RootSettingsFile();
// Its keys, when this run can read it and only root can change it (root
// may let other accounts read it); empty otherwise.
KV RootSettings();

// Helpers of the key=value reading, exposed for their tests.
bool lookup(const KV& kv, std::initializer_list<const char*> keys, std::string* value);
std::string normalizeSSLProvider(const std::string& value);
bool hasPathPrefix(const std::string& path, const std::string& prefix);
std::string unquote(std::string_view value);
std::string stripSpace(std::string_view key);

}  // namespace zun::config
