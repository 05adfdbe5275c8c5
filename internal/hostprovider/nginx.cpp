// The nginx implementation: folders and control program, the host file
// rendered from the templates, enable, test, reload and start.
#include <algorithm>

#include "impl.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "render/render.h"
#include "strfmt/strfmt.h"
#include "templates/templates.h"
#include "version/version.h"

namespace zun::hostprovider {

// A wildcard server name must pass its own host check: nginx serves
// "*.example.com" for every subdomain, so the star stands for one or more
// characters here instead of a literal "*" (which would turn every request
// the name matches away to the default site).
std::string hostCheckPattern(const std::string& name) {
  if (strfmt::HasPrefix(name, "*.")) return ".+\\." + regexEscapeHost(name.substr(2));
  if (name.size() > 2 && strfmt::HasSuffix(name, ".*")) return regexEscapeHost(name.substr(0, name.size() - 2)) + "\\..+";
  if (name.size() > 1 && name.front() == '.') return "(.+\\.)?" + regexEscapeHost(name.substr(1));
  return regexEscapeHost(name);
}

std::string hostCheckNames(const WriteParams& p) {
  std::vector<std::string> names = {hostCheckPattern(p.Host)};
  for (const auto& alias : p.Aliases) names.push_back(hostCheckPattern(alias));
  return strfmt::Join(names, "|");
}

namespace {

// The log folder is checked here and quoted in renderHostFile, where it
// is joined with each log file's name.
Result<std::string> logFolder(const std::string& dir, const std::string& sitesAvailable) {
  if (auto err = checkConfigText("nginx log folder", dir)) return Fail(err);
  if (auto err = checkNoVariable("nginx", "nginx log folder", dir)) return Fail(err);
  if (auto err = checkLogFolder("nginx", sitesAvailable, dir)) return Fail(err);
  return dir;
}

// Host names compare without regard to case (nginx lower-cases $host, while
// the names keep the letters they were typed with), hence "~*" in both
// blocks.
std::string hostCheckBlock(const WriteParams& p) {
  return strfmt::Sprintf("if ($host !~* ^(%s)$) {\n        return 421;\n    }", hostCheckNames(p));
}

// One block per source name, matching it whole and literally, and a host
// preferred over two or more aliases gets one block for each alias.
std::string redirectBlock(const WriteParams& p) {
  std::vector<std::string> blocks;
  for (const auto& source : redirectSources(p)) {
    blocks.push_back(strfmt::Sprintf("if ($host ~* ^%s$) {\n        return 301 $scheme://%s$request_uri;\n    }",
                                     regexEscapeHost(source), p.Preferred));
  }
  return strfmt::Join(blocks, "\n\n    ");
}

std::string acmeLocation(const std::string& webroot) {
  return strfmt::Sprintf("location /.well-known/acme-challenge/ {\n        root %s;\n        default_type \"text/plain\";\n    }",
                         nginxWord(webroot));
}

std::string customInclude(const CustomConfig& c) {
  if (c.source.empty()) return "";
  std::string pattern = nginxWord(pathutil::Join({c.included, "*.conf"}));
  if (c.copied) {
    return strfmt::Sprintf("# Custom config (zun): drop *.conf files into %s; root's nginx reads the copies taken "
                           "at each host write\n    include %s;",
                           c.source, pattern);
  }
  return strfmt::Sprintf("# Custom config (zun): drop *.conf files into %s\n    include %s;", c.source, pattern);
}

}  // namespace

std::string renderHostFile(std::string_view tpl, const render::Vars& vars) {
  static constexpr std::string_view kLogFile = "{{NGINX_LOG_DIR}}/";
  auto dir = vars.find("NGINX_LOG_DIR");
  if (dir == vars.end() || tpl.find(kLogFile) == std::string_view::npos) return render::Render(tpl, vars);
  // Each log word goes in through a key of its own, so that the folder's
  // text is never read for placeholders.
  render::Vars all = vars;
  std::string text;
  size_t pos = 0;
  for (size_t at = tpl.find(kLogFile); at != std::string_view::npos; at = tpl.find(kLogFile, pos)) {
    size_t nameAt = at + kLogFile.size();
    size_t end = std::min(tpl.find_first_of("; \t\n", nameAt), tpl.size());
    std::string name = render::Render(tpl.substr(nameAt, end - nameAt), vars);
    std::string key = "NGINX_LOG_FILE_" + std::to_string(all.size());
    all[key] = nginxWord(pathutil::Join({dir->second, name}));
    text.append(tpl.substr(pos, at - pos)).append("{{" + key + "}}");
    pos = end;
  }
  text.append(tpl.substr(pos));
  return render::Render(text, all);
}

std::vector<std::string> redirectSources(const WriteParams& p) {
  if (p.Preferred.empty() || p.Aliases.empty()) return {};
  if (p.Host == p.Preferred) return p.Aliases;
  return {p.Host};
}

std::vector<std::string> apacheModulesFor(std::string_view hostFile) {
  // Debian's apache2 loads none of these until they are enabled; each
  // names the module whose directive or handler the host file uses.
  static const std::pair<std::string_view, std::string_view> uses[] = {
      {"RewriteEngine", "rewrite"},
      {"ProxyPass", "proxy_http"},
      {"\"proxy:unix:", "proxy_fcgi"},
      {"\"proxy:fcgi:", "proxy_fcgi"},
      {"SSLEngine", "ssl"},
  };
  std::vector<std::string> out;
  for (const auto& [word, module] : uses) {
    if (hostFile.find(word) == std::string_view::npos) continue;
    if (std::find(out.begin(), out.end(), module) == out.end()) out.emplace_back(module);
  }
  return out;
}

namespace {

// Enables, through Debian's own tool, the modules the host file needs that
// are not enabled yet, so that the configuration test that follows does
// not refuse their directives (or, for a php handler, serve the scripts'
// source as plain files).
Error enableApacheModules(const std::string& available, const std::string& siteFile) {
  auto text = readConfigFile(siteFile);
  if (!text) return {};
  std::string modsEnabled = pathutil::Join({pathutil::Dir(available), "mods-enabled"});
  std::vector<std::string> missing;
  for (const auto& module : apacheModulesFor(*text)) {
    if (!pathExists(pathutil::Join({modsEnabled, module + ".load"}))) missing.push_back(module);
  }
  std::string a2enmod = rootstep::RootProgram("a2enmod");
  if (missing.empty() || a2enmod.empty()) return {};
  std::vector<std::string> args = {"-q"};
  args.insert(args.end(), missing.begin(), missing.end());
  return runSudo(a2enmod, args);
}

// A file where the site's link belongs: removed when it is this
// workspace's own host file (its first line the mark), so that the link
// can be made again; refused otherwise, as someone else's. Without a
// workspace nothing is told apart (as for authorship): the entry is
// replaced as any other.
Error takeBackEnabledFile(const std::string& siteFile, const std::string& enabledFile, const std::string& workspace) {
  if (workspace.empty() || !enabledEntriesAreLinks() || !isHostFileName(pathutil::Base(enabledFile))) return {};
  auto info = osutil::Lstat(enabledFile);
  if (!info || info->isSymlink || !info->isRegular) return {};
  auto text = readConfigFile(enabledFile);
  if (text && markedAuthor(*text, workspace).kind == Authorship::Mine) {
    return osutil::RemoveFilePrivileged(enabledFile);
  }
  return Errorf("refusing to replace %s: it is a file, no longer the link to %s, and zun did not write it for this "
                "workspace (move it away by hand if it is no longer needed)",
                enabledFile, siteFile);
}

}  // namespace

Error enableSite(const std::string& server, const std::string& available, const std::string& enabled,
                 const std::string& siteFile, const std::string& enabledFile, const std::string& workspace) {
  if (available == enabled) return {};
  if (auto err = osutil::EnsureDir(enabled)) return err;
  if (auto err = takeBackEnabledFile(siteFile, enabledFile, workspace)) return err;
  if (server == "apache" && available == "/etc/apache2/sites-available") {
    // Run as root: only one that no other account can change.
    if (std::string a2ensite = rootstep::RootProgram("a2ensite"); !a2ensite.empty()) {
      if (auto err = enableApacheModules(available, siteFile)) return err;
      return runSudo(a2ensite, {"--", pathutil::Base(siteFile)});
    }
  }
  return placeEnabledEntry(siteFile, enabledFile);
}

Error disableEnabledSite(const std::string& server, const std::string& available, const std::string& enabledEntry) {
  auto info = osutil::Lstat(enabledEntry);
  if (!info) return info.error();
  // Only a link goes: the site itself stays in the available folder, to be
  // enabled again.
  if (!info->isSymlink) {
    return Errorf("%s is a file, not a link to a site: disabling it would delete it; move it out of %s by hand",
                  enabledEntry, pathutil::Dir(enabledEntry));
  }
  if (server == "apache" && available == "/etc/apache2/sites-available") {
    std::string name = pathutil::Base(enabledEntry);
    if (std::string a2dissite = osutil::FindSystemProgram("a2dissite");
        !a2dissite.empty() && strfmt::HasSuffix(name, ".conf")) {
      return runSudo(a2dissite, {"-q", "--", name.substr(0, name.size() - 5)});
    }
  }
  return osutil::RemoveFilePrivileged(enabledEntry);
}

Error nginxProvider::enableHost(const std::string& siteFile, const std::string& enabledFile) const {
  return enableSite("nginx", sitesAvailable(), sitesEnabled(), siteFile, enabledFile, workspace());
}

bool nginxProvider::hostExistsExtra(const std::string& host, const std::string& available,
                                    const std::string& enabled) const {
  return foldersNameHost(available, enabled, "server_name", host);
}

Result<render::Vars> nginxProvider::baseVars(const WriteParams& p) const {
  if (auto err = checkWriteParams(p)) return Fail(err);
  for (const auto& [what, value] : pathParams(p)) {
    if (auto err = checkNoVariable("nginx", what, *value)) return Fail(err);
  }
  auto logs = logFolder(logDir(), sitesAvailable());
  if (!logs) return Fail(logs.error());
  std::string names = std::string(strfmt::TrimSpace(p.Host + " " + strfmt::Join(p.Aliases, " ")));
  return render::Vars{
      {"PRODUCT_NAME", std::string(version::ProductName)},
      {"HOST", p.Host},
      {"SERVER_NAMES", names},
      {"NGINX_HOST_CHECK", hostCheckBlock(p)},
      {"NGINX_REDIRECT", redirectBlock(p)},
      {"NGINX_ACME_LOCATION", p.ACMEWebroot.empty() ? "" : acmeLocation(p.ACMEWebroot)},
      {"NGINX_HTTPS_TARGET", p.Preferred.empty() ? "$host" : p.Preferred},
      {"DOMAIN", p.Domain},
      {"SERVICE", p.Service},
      {"PORT", p.Port > 0 ? std::to_string(p.Port) : ""},
      {"DOCUMENT_ROOT", nginxWord(p.DocumentRoot)},
      {"DEFAULT_PUBLIC_PATH", nginxWord(p.DefaultPublicPath)},
      {"NGINX_LOG_DIR", *logs},
      {"PHP_FPM_ENDPOINT", nginxWord(p.PHPFPMEndpoint)},
  };
}

Result<std::string> nginxProvider::hostText(const WriteParams& p, const CustomConfig& custom) const {
  auto vars = baseVars(p);
  if (!vars) return Fail(vars.error());
  auto service = renderService(*vars, p.SvcType);
  if (!service) return Fail(service.error());
  (*vars)["NGINX_SERVICE_CONFIG"] = *service;
  (*vars)["NGINX_CUSTOM_INCLUDE"] = customInclude(custom);
  (*vars)["SSL_CERT_FILE"] = nginxWord(p.SSLCertFile);
  (*vars)["SSL_KEY_FILE"] = nginxWord(p.SSLKeyFile);
  auto http = templates::Get("webserver/nginx", p.SSLEnabled && p.ForceHTTPS ? "http_redirect.conf" : "http.conf");
  if (!http) return Fail(http.error());
  std::string text = renderHostFile(*http, *vars);
  if (p.SSLEnabled) {
    auto https = templates::Get("webserver/nginx", "https.conf");
    if (!https) return Fail(https.error());
    text += "\n" + renderHostFile(*https, *vars);
  }
  return text;
}

Result<render::Vars> nginxProvider::defaultHostVars(const std::string& publicPath) const {
  if (auto err = checkConfigText("default public path", publicPath)) return Fail(err);
  if (auto err = checkNoVariable("nginx", "default public path", publicPath)) return Fail(err);
  auto logs = logFolder(logDir(), sitesAvailable());
  if (!logs) return Fail(logs.error());
  return render::Vars{{"PRODUCT_NAME", std::string(version::ProductName)},
                      {"DEFAULT_PUBLIC_PATH", nginxWord(publicPath)},
                      {"NGINX_LOG_DIR", *logs},
                      {"APACHE_LOG_DIR", *logs}};
}

std::string nginxProvider::workerGroup() const {
  return configuredWorkerGroup(sitesAvailable(), "nginx.conf", nginxUserGroup);
}

std::string nginxProvider::pidFile() const {
  auto text = readConfigFile(pathutil::Join({pathutil::Dir(sitesAvailable()), "nginx.conf"}));
  return text ? nginxPidFile(*text) : "";
}

// Sites in the enabled folder whose listen directive for port 80 carries
// default_server: nginx refuses a second one, so the default host cannot be
// loaded beside them (the stock Debian "default" site is one).
std::vector<std::string> nginxProvider::defaultServerConflicts() const {
  std::vector<std::string> out;
  std::string dir = sitesEnabled();
  auto entries = osutil::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name == defaultConfigName() || e.isDir) continue;
    std::string path = pathutil::Join({dir, e.name});
    auto text = readConfigFile(path);
    if (!text) continue;
    bool claims = false;
    for (auto line : strfmt::Split(*text, "\n")) {
      line = line.substr(0, line.find('#'));
      for (const auto& statement : strfmt::Split(line, ";")) {
        auto words = strfmt::Fields(statement);
        if (words.size() < 3 || words[0] != "listen") continue;
        bool isDefault = false;
        for (size_t i = 2; i < words.size(); ++i) isDefault = isDefault || words[i] == "default_server" || words[i] == "default";
        std::string addr = words[1];
        size_t colon = addr.rfind(':');
        std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
        bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) port = "80";
        if (isDefault && port == "80") claims = true;
      }
    }
    if (claims) out.push_back(path);
  }
  return out;
}

}  // namespace zun::hostprovider
