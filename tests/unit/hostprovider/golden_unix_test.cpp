// Host files as each server's writeConfig renders them, compared with the
// files under tests/golden/webserver/<server>/ byte for byte. Set
// ZUN_UPDATE_GOLDEN=1 to rewrite them after a deliberate change (and review
// the difference).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "../testutil.h"
#include "hostprovider/provider.h"

namespace zun::hostprovider {
namespace {

using testutil::readText;
using testutil::TempDir;
using testutil::writeText;

// Both servers' site folders point at this case's fresh TempDir, while the log folders are fixed
// strings, so they render the same on every machine.
config::Config fixedConfig(const TempDir& dir) {
  config::Config cfg;
  cfg.NginxSitesAvailable = dir / "sites";
  cfg.NginxLogDir = "/var/log/zun-test/nginx";
  cfg.ApacheSitesAvailable = dir / "sites";
  cfg.ApacheLogDir = "/var/log/zun-test/apache";
  return cfg;
}

// The baseline every case starts from: a static service with a custom-config folder. Each case
// then changes only the fields it names.
WriteParams base() {
  WriteParams p;
  p.Host = "app.example.com";
  p.Domain = "com-example";
  p.Service = "app";
  p.SvcType = "static";
  p.DocumentRoot = "/srv/zun/domains/com-example/app/public";
  p.DefaultPublicPath = "/srv/zun/domains/default/web/public";
  p.CustomConfigBaseDir = "/srv/zun/domains/com-example/app/.zun";
  return p;
}

// name is the golden file's stem, and change edits the baseline. change receives the server, so
// one case can set different values for nginx and Apache.
struct GoldenCase {
  const char* name;
  std::function<void(WriteParams&, const std::string& server)> change;
};

const GoldenCase kCases[] = {
    {"static", [](WriteParams&, const std::string&) {}},
    {"static-no-custom", [](WriteParams& p, const std::string&) { p.CustomConfigBaseDir.clear(); }},
    {"php",
     [](WriteParams& p, const std::string& server) {
       p.SvcType = "php";
       p.PHPFPMEndpoint = server == "nginx" ? "unix:/run/php/php8.2-fpm.sock"
                                            : "proxy:unix:/run/php/php8.2-fpm.sock|fcgi://localhost/";
     }},
    {"node",
     [](WriteParams& p, const std::string&) {
       p.SvcType = "node";
       p.Port = 3000;
     }},
    {"go-port-0", [](WriteParams& p, const std::string&) { p.SvcType = "go"; }},
    {"alias-host-preferred",
     [](WriteParams& p, const std::string&) {
       // Preferred chooses among the host and its aliases; the next four cases cover the host or
       // an alias chosen, with one or two aliases.
       p.Aliases = {"www.app.example.com"};
       p.Preferred = "app.example.com";
     }},
    {"alias-alias-preferred",
     [](WriteParams& p, const std::string&) {
       p.Aliases = {"www.app.example.com"};
       p.Preferred = "www.app.example.com";
     }},
    {"two-aliases-host-preferred",
     [](WriteParams& p, const std::string&) {
       p.Aliases = {"www.app.example.com", "shop.example.com"};
       p.Preferred = "app.example.com";
     }},
    {"two-aliases-alias-preferred",
     [](WriteParams& p, const std::string&) {
       p.Aliases = {"www.app.example.com", "shop.example.com"};
       p.Preferred = "shop.example.com";
     }},
    {"wildcard",
     [](WriteParams& p, const std::string&) {
       // A wildcard host with the bare domain as its alias.
       p.Host = "*.example.com";
       p.Aliases = {"example.com"};
     }},
    {"https",
     [](WriteParams& p, const std::string&) {
       p.Aliases = {"www.app.example.com"};
       p.Preferred = "app.example.com";
       // TLS on but not forced, with an ACME webroot; https-forced differs from this case only in
       // ForceHTTPS.
       p.SSLEnabled = true;
       p.SSLCertFile = "/srv/zun/ssl/hosts/app.example.com/fullchain.pem";
       p.SSLKeyFile = "/srv/zun/ssl/hosts/app.example.com/privkey.pem";
       p.ACMEWebroot = "/srv/zun/ssl/acme";
     }},
    {"https-forced",
     [](WriteParams& p, const std::string&) {
       p.Aliases = {"www.app.example.com"};
       p.Preferred = "app.example.com";
       p.SSLEnabled = true;
       p.ForceHTTPS = true;
       p.SSLCertFile = "/srv/zun/ssl/hosts/app.example.com/fullchain.pem";
       p.SSLKeyFile = "/srv/zun/ssl/hosts/app.example.com/privkey.pem";
       p.ACMEWebroot = "/srv/zun/ssl/acme";
     }},
    {"https-forced-no-preferred",
     [](WriteParams& p, const std::string&) {
       // Forced HTTPS for a node service with no aliases, no Preferred and no ACME webroot.
       p.SvcType = "node";
       p.Port = 3000;
       p.SSLEnabled = true;
       p.ForceHTTPS = true;
       p.SSLCertFile = "/srv/zun/ssl/hosts/app.example.com/fullchain.pem";
       p.SSLKeyFile = "/srv/zun/ssl/hosts/app.example.com/privkey.pem";
     }},
    {"force-without-certificate",
     [](WriteParams& p, const std::string&) {
       // ForceHTTPS is set while SSLEnabled stays off and no certificate is given.
       p.ForceHTTPS = true;
       p.Preferred = "app.example.com";
     }},
};

std::string goldenPath(const std::string& server, const std::string& name) {
  // ZUN_GOLDEN_DIR comes from the build. The php case for nginx, for example, reads
  // <dir>/webserver/nginx/php.conf.
  return std::string(ZUN_GOLDEN_DIR) + "/webserver/" + server + "/" + name + ".conf";
}

TEST(Golden, HostFilesMatchForBothServers) {
  // Only the variable's presence is tested, so any value, even an empty one, turns on rewriting.
  bool update = std::getenv("ZUN_UPDATE_GOLDEN") != nullptr;
  for (const std::string server : {"nginx", "apache"}) {
    for (const auto& c : kCases) {
      // A fresh TempDir and provider for each case keep one case's site file from carrying into
      // the next.
      TempDir dir;
      auto cfg = fixedConfig(dir);
      auto provider = New(server, cfg);
      ASSERT_TRUE(provider);
      WriteParams p = base();
      c.change(p, server);
      // value() is taken without a check, so the host must have a site file path inside the sites
      // folder.
      p.SiteFile = provider->SiteAvailableFile(p.Host).value();
      // WriteConfig returns an error value that is empty on success.
      ASSERT_FALSE(provider->WriteConfig(p, p.SiteFile)) << server << " " << c.name;
      std::string got = readText(p.SiteFile);
      // The golden file is rewritten before the comparison below, so in this mode the comparison
      // always passes and the new text must be checked by hand.
      if (update) writeText(goldenPath(server, c.name), got);
      EXPECT_EQ(got, readText(goldenPath(server, c.name))) << server << " " << c.name;
    }
  }
}

// The default host has no cases: it is rendered once per server for the default public path and
// compared with default-host.conf.
TEST(Golden, DefaultHostFiles) {
  bool update = std::getenv("ZUN_UPDATE_GOLDEN") != nullptr;
  for (const std::string server : {"nginx", "apache"}) {
    TempDir dir;
    auto cfg = fixedConfig(dir);
    // The default host is rendered from the same template EnsureDefaultHost
    // writes; its vars are those of the provider.
    auto provider = New(server, cfg);
    ASSERT_TRUE(provider);
    auto text = provider->renderDefaultHost("/srv/zun/domains/default/web/public");
    ASSERT_TRUE(text) << text.error().Message();
    if (update) writeText(goldenPath(server, "default-host"), *text);
    EXPECT_EQ(*text, readText(goldenPath(server, "default-host"))) << server;
  }
}

}  // namespace
}  // namespace zun::hostprovider
