// The providers' Windows side that the end-to-end cases do not show: the
// fixed folders and the settings that replace them, the backslash paths of
// what a host file names, and the PHP-FPM endpoint from the setting alone.
#include <gtest/gtest.h>

#include "../testutil.h"
#include "hostprovider/provider.h"

namespace zun::hostprovider {
namespace {

using testutil::readText;
using testutil::TempDir;

TEST(WindowsFolders, FixedDefaultsUnlessSet) {
  struct Case {
    std::string server, available, log;
  };
  for (const auto& c : std::vector<Case>{
           {"nginx", "C:\\nginx\\conf\\sites-available", "C:\\nginx\\logs"},
           {"apache", "C:\\Apache24\\conf\\sites-available", "C:\\Apache24\\logs"},
       }) {
    config::Config cfg;
    auto p = New(c.server, cfg);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->SitesAvailable(), c.available);
    EXPECT_EQ(p->SitesEnabled(), c.available) << "enabled defaults to available";
    EXPECT_EQ(p->LogDir(), c.log);
    EXPECT_EQ(*p->SiteAvailableFile("app.example.com"), c.available + "\\zun__app.example.com.conf");
  }
  config::Config cfg;
  cfg.NginxSitesAvailable = "D:\\web\\avail";
  cfg.NginxLogDir = "D:\\web\\logs";
  auto p = New("nginx", cfg);
  EXPECT_EQ(p->SitesAvailable(), "D:\\web\\avail");
  EXPECT_EQ(p->SitesEnabled(), "D:\\web\\avail");
  EXPECT_EQ(p->LogDir(), "D:\\web\\logs");
  cfg.NginxSitesEnabled = "D:\\web\\on";
  EXPECT_EQ(New("nginx", cfg)->SitesEnabled(), "D:\\web\\on");
}

WriteParams params(const std::string& siteFile) {
  WriteParams p;
  p.Host = "app.example.com";
  p.Domain = "com-example";
  p.Service = "web";
  p.SvcType = "static";
  p.SiteFile = siteFile;
  p.DocumentRoot = "C:\\zun\\domains\\com-example\\web\\public";
  p.DefaultPublicPath = "C:\\zun\\domains\\default\\web\\public";
  p.ACMEWebroot = "C:\\zun\\ssl\\acme";
  p.CustomConfigBaseDir = "C:\\zun\\domains\\com-example\\web\\.zun";
  return p;
}

// apache's challenge alias ends in the platform's separator; every path is
// written with its backslashes escaped inside quotes, which both servers
// read back as one.
TEST(WindowsHostFile, BackslashPathsInBothServers) {
  TempDir dir;
  config::Config cfg;
  auto apache = New("apache", cfg);
  auto a = params(dir / "a.conf");
  ASSERT_FALSE(apache->WriteConfig(a, a.SiteFile));
  std::string text = readText(a.SiteFile);
  EXPECT_NE(text.find("Alias /.well-known/acme-challenge/ \"C:\\\\zun\\\\ssl\\\\acme\\\\.well-known\\\\acme-challenge\\\\\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("IncludeOptional \"C:\\\\zun\\\\domains\\\\com-example\\\\web\\\\.zun\\\\apache\\\\*.conf\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ErrorLog \"C:\\\\Apache24\\\\logs/app.example.com.error.log\""), std::string::npos) << text;

  auto nginx = New("nginx", cfg);
  auto n = params(dir / "n.conf");
  ASSERT_FALSE(nginx->WriteConfig(n, n.SiteFile));
  text = readText(n.SiteFile);
  EXPECT_NE(text.find("include \"C:\\\\zun\\\\domains\\\\com-example\\\\web\\\\.zun\\\\nginx\\\\*.conf\";"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("root \"C:\\\\zun\\\\domains\\\\com-example\\\\web\\\\public\";"), std::string::npos) << text;
  // Log files too: joined with a backslash and quoted like the other paths.
  EXPECT_NE(text.find("    access_log \"C:\\\\nginx\\\\logs\\\\app.example.com.access.log\";\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("    error_log \"C:\\\\nginx\\\\logs\\\\app.example.com.error.log\";\n"), std::string::npos)
      << text;
}

// A log folder under "Program Files" holds a blank: quoted, it is taken
// for the host files and for the default host alike.
TEST(WindowsHostFile, LogFolderWithABlankIsQuoted) {
  TempDir dir;
  config::Config cfg;
  cfg.NginxLogDir = "C:\\Program Files\\nginx\\logs";
  auto nginx = New("nginx", cfg);
  auto n = params(dir / "n.conf");
  ASSERT_FALSE(nginx->WriteConfig(n, n.SiteFile));
  std::string text = readText(n.SiteFile);
  EXPECT_NE(text.find("    access_log \"C:\\\\Program Files\\\\nginx\\\\logs\\\\app.example.com.access.log\";\n"),
            std::string::npos)
      << text;
  auto def = nginx->renderDefaultHost("C:\\zun\\domains\\default\\web\\public");
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_NE(def->find("    error_log \"C:\\\\Program Files\\\\nginx\\\\logs\\\\zun-default.error.log\" warn;\n"),
            std::string::npos)
      << *def;
}

TEST(WindowsPHPFPM, TheEndpointComesFromTheSettingOnly) {
  config::Config cfg;
  EXPECT_FALSE(PHPFPMEndpoint(cfg).second);
  EXPECT_FALSE(PHPFPMEndpointForNginx(cfg));
  cfg.PHPFPMEndpoint = "127.0.0.1:9000";
  EXPECT_EQ(PHPFPMEndpoint(cfg), (std::pair<std::string, bool>{"127.0.0.1:9000", true}));
  EXPECT_EQ(*PHPFPMEndpointForApache(cfg), "proxy:fcgi://127.0.0.1:9000");
}

}  // namespace
}  // namespace zun::hostprovider
