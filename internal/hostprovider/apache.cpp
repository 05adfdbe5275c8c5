// The apache implementation: folders and control program, the host file
// rendered from the templates, enable (a2ensite on the Debian layout),
// test, reload and start.
#include "impl.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "render/render.h"
#include "strfmt/strfmt.h"
#include "templates/templates.h"
#include "version/version.h"

namespace zun::hostprovider {

namespace {

// Several aliases redirected to the host become one condition each, joined
// by [OR], so every alias keeps its own anchored, escaped pattern.
std::string redirectBlock(const WriteParams& p) {
  auto sources = redirectSources(p);
  if (sources.empty()) return "";
  std::string text = "RewriteEngine On\n";
  for (size_t i = 0; i < sources.size(); ++i) {
    text += strfmt::Sprintf("    RewriteCond %%{HTTP_HOST} ^%s$ %s\n", regexEscapeHost(sources[i]),
                            i + 1 < sources.size() ? "[NC,OR]" : "[NC]");
  }
  text += strfmt::Sprintf("    RewriteRule ^/(.*)$ %%{REQUEST_SCHEME}://%s/$1 [R=301,L]", p.Preferred);
  return text;
}

// apache hands an https request whose name no site claims to the first
// site on the port, which would answer it as its own: a name the site does
// not carry (letters of any case, a port allowed) is turned away with 421,
// as nginx's sites do.
std::string hostCheckBlock(const WriteParams& p) {
  return strfmt::Sprintf(
      "RewriteEngine On\n    RewriteCond %%{HTTP_HOST} !^(%s)(:[0-9]+)?$ [NC]\n    RewriteRule ^ - [R=421,L]",
      hostCheckNames(p));
}

std::string httpsRedirectTarget(const WriteParams& p) { return p.Preferred.empty() ? "%{HTTP_HOST}" : p.Preferred; }

std::string httpRedirectBlock(const WriteParams& p, bool force) {
  if (!force) return redirectBlock(p);
  return strfmt::Sprintf(
      "RewriteEngine On\n    RewriteCond %%{REQUEST_URI} !^/\\.well-known/acme-challenge/\n    RewriteRule ^/(.*)$ "
      "https://%s/$1 [R=301,L]",
      httpsRedirectTarget(p));
}

std::string acmeAlias(const std::string& webroot) {
  std::string c = pathutil::Join({webroot, ".well-known", "acme-challenge"});
  return strfmt::Sprintf(
      "Alias /.well-known/acme-challenge/ %q\n    <Directory %q>\n        Require all granted\n        Options None\n"
      "        AllowOverride None\n    </Directory>",
      c + pathutil::Separator, c);
}

std::string customInclude(const CustomConfig& c) {
  if (c.source.empty()) return "";
  std::string pattern = pathutil::Join({c.included, "*.conf"});
  if (c.copied) {
    return strfmt::Sprintf("# Custom config (zun): drop *.conf files into %s; root's apache reads the copies taken "
                           "at each host write\n    IncludeOptional %q",
                           c.source, pattern);
  }
  return strfmt::Sprintf("# Custom config (zun): drop *.conf files into %s\n    IncludeOptional %q", c.source, pattern);
}

// The log folder is checked wherever a host file names it.
Error checkApacheLogFolder(const std::string& logs, const std::string& sitesAvailable) {
  if (auto err = checkConfigText("apache log folder", logs)) return err;
  if (auto err = checkNoVariable("apache", "apache log folder", logs)) return err;
  return checkLogFolder("apache", sitesAvailable, logs);
}

}  // namespace

std::string apacheProvider::workerGroup() const {
  return configuredWorkerGroup(sitesAvailable(), "envvars", apacheRunGroup);
}

std::string apacheProvider::pidFile() const {
  // Debian's instances: /etc/apache2 is apache2 itself, /etc/apache2-<x>
  // the instance whose $SUFFIX is "-<x>".
  std::string dir = pathutil::Dir(sitesAvailable());
  std::string base = pathutil::Base(dir);
  if (!strfmt::HasPrefix(base, "apache2")) return "";
  auto text = readConfigFile(pathutil::Join({dir, "envvars"}));
  return text ? apachePidFile(*text, base.substr(7)) : "";
}

std::vector<std::string> apacheProvider::runtimeFolders() const {
  auto folders = ServerProvider::runtimeFolders();
  // apache2ctl makes its lock folder too.
  std::string dir = pathutil::Dir(sitesAvailable());
  std::string base = pathutil::Base(dir);
  if (!strfmt::HasPrefix(base, "apache2")) return folders;
  if (auto text = readConfigFile(pathutil::Join({dir, "envvars"}))) {
    std::string lock = apacheEnvPath(*text, "APACHE_LOCK_DIR", base.substr(7));
    if (!lock.empty()) folders.push_back(lock);
  }
  return folders;
}

// apache gives a name that no site serves to the first virtual host on the
// port, in the order it reads the enabled folder (by name): another site
// read before the default host's file with a host on port 80 takes them
// there, and one read before zun's own sites with a host on 443 (a host
// without a port is on every port).
std::vector<std::string> apacheProvider::defaultServerConflicts() const {
  std::vector<std::string> out;
  std::string dir = sitesEnabled();
  auto entries = osutil::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.isDir || e.name == defaultConfigName() || isHostFileName(e.name) || !strfmt::HasSuffix(e.name, ".conf")) {
      continue;
    }
    std::string path = pathutil::Join({dir, e.name});
    auto text = readConfigFile(path);
    if (!text) continue;
    bool takes = false;
    for (const auto& line : strfmt::Split(*text, "\n")) {
      auto words = strfmt::Fields(line);
      if (words.empty() || !strfmt::EqualFold(words[0], "<VirtualHost")) continue;
      for (size_t i = 1; i < words.size(); ++i) {
        std::string addr = words[i];
        while (!addr.empty() && addr.back() == '>') addr.pop_back();
        size_t colon = addr.rfind(':');
        std::string port = colon == std::string::npos || addr.back() == ']' ? "" : addr.substr(colon + 1);
        bool onHTTP = port.empty() || port == "*" || port == "80";
        bool onHTTPS = port.empty() || port == "*" || port == "443";
        takes = takes || (onHTTP && e.name < defaultConfigName()) || (onHTTPS && e.name < "zun__");
      }
    }
    if (takes) out.push_back(path);
  }
  return out;
}

bool apacheProvider::documentRootTemplate(const std::string& svcType) const {
  return svcType != "node" && svcType != "go" && svcType != "python";
}

Error apacheProvider::enableHost(const std::string& siteFile, const std::string& enabledFile) const {
  return enableSite("apache", sitesAvailable(), sitesEnabled(), siteFile, enabledFile, workspace());
}

bool apacheProvider::hostExistsExtra(const std::string& host, const std::string& available,
                                     const std::string& enabled) const {
  return foldersNameHost(available, enabled, "ServerName", host) ||
         foldersNameHost(available, enabled, "ServerAlias", host);
}

Result<render::Vars> apacheProvider::baseVars(const WriteParams& p) const {
  if (auto err = checkWriteParams(p)) return Fail(err);
  for (const auto& [what, value] : pathParams(p)) {
    if (auto err = checkNoVariable("apache", what, *value)) return Fail(err);
  }
  std::string logs = logDir();
  if (auto err = checkApacheLogFolder(logs, sitesAvailable())) return Fail(err);
  bool force = p.SSLEnabled && p.ForceHTTPS;
  std::string names = std::string(strfmt::TrimSpace(p.Host + " " + strfmt::Join(p.Aliases, " ")));
  return render::Vars{
      {"PRODUCT_NAME", std::string(version::ProductName)},
      {"HOST", p.Host},
      {"SERVER_NAMES", names},
      {"APACHE_SERVER_ALIAS", p.Aliases.empty() ? "" : "ServerAlias " + strfmt::Join(p.Aliases, " ")},
      {"APACHE_HTTP_REDIRECT", httpRedirectBlock(p, force)},
      {"APACHE_HOST_CHECK", hostCheckBlock(p)},
      {"APACHE_ACME_ALIAS", p.ACMEWebroot.empty() ? "" : acmeAlias(p.ACMEWebroot)},
      {"DOMAIN", p.Domain},
      {"SERVICE", p.Service},
      {"PORT", p.Port > 0 ? std::to_string(p.Port) : ""},
      {"DOCUMENT_ROOT", apacheQuoted(p.DocumentRoot)},
      {"APACHE_DOCUMENT_ROOT_LINE", documentRootTemplate(p.SvcType) && !p.DocumentRoot.empty()
                                        ? strfmt::Sprintf("DocumentRoot %q", p.DocumentRoot)
                                        : ""},
      {"DEFAULT_PUBLIC_PATH", apacheQuoted(p.DefaultPublicPath)},
      {"APACHE_LOG_DIR", apacheQuoted(logs)},
      {"PHP_FPM_ENDPOINT", apacheQuoted(p.PHPFPMEndpoint)},
      {"SSL_CERT_FILE", apacheQuoted(p.SSLCertFile)},
      {"SSL_KEY_FILE", apacheQuoted(p.SSLKeyFile)},
  };
}

Result<std::string> apacheProvider::hostText(const WriteParams& p, const CustomConfig& custom) const {
  auto http = templates::Get("webserver/apache", "http.conf");
  if (!http) return Fail(http.error());
  auto vars = baseVars(p);
  if (!vars) return Fail(vars.error());
  auto service = renderService(*vars, p.SvcType);
  if (!service) return Fail(service.error());
  (*vars)["APACHE_SERVICE_CONFIG"] = *service;
  (*vars)["APACHE_CUSTOM_INCLUDE"] = customInclude(custom);
  (*vars)["APACHE_HTTPS_VHOST"] = "";
  if (p.SSLEnabled) {
    auto https = templates::Get("webserver/apache", "https.conf");
    if (!https) return Fail(https.error());
    (*vars)["APACHE_HTTPS_VHOST"] = render::Render(*https, *vars);
  }
  if (p.SSLEnabled && p.ForceHTTPS) {
    (*vars)["APACHE_SERVICE_CONFIG"] = "";
    (*vars)["APACHE_CUSTOM_INCLUDE"] = "";
  }
  return render::Render(*http, *vars);
}

Result<render::Vars> apacheProvider::defaultHostVars(const std::string& publicPath) const {
  std::string logs = logDir();
  if (auto err = checkConfigText("default public path", publicPath)) return Fail(err);
  if (auto err = checkNoVariable("apache", "default public path", publicPath)) return Fail(err);
  if (auto err = checkApacheLogFolder(logs, sitesAvailable())) return Fail(err);
  return render::Vars{{"PRODUCT_NAME", std::string(version::ProductName)},
                      {"DEFAULT_PUBLIC_PATH", apacheQuoted(publicPath)},
                      {"NGINX_LOG_DIR", apacheQuoted(logs)},
                      {"APACHE_LOG_DIR", apacheQuoted(logs)}};
}

}  // namespace zun::hostprovider
