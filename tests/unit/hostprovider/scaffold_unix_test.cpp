#include <gtest/gtest.h>

#include <filesystem>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/host_internal.h"
#include "hostprovider/provider.h"
#include "strfmt/strfmt.h"

namespace zun::hostprovider {
namespace {

namespace fs = std::filesystem;
using testutil::readText;
using testutil::TempDir;
using testutil::writeText;

const std::string kEq = "# ============================================================\n";
const std::string kDash = "# ------------------------------------------------------------\n";

std::string expected(const std::string& rules, const std::string& block, const std::string& example) {
  return kEq + "# zun custom web-server config -- REFERENCE ONLY (not loaded)\n" + kEq +
         "#\n"
         "# This file is NOT active: it does not match the include pattern, *.conf.\n"
         "# zun regenerates it on every host write, so edits made here are lost.\n"
         "# Do not edit it in place.\n"
         "#\n"
         "# To add configuration, create a NEW file in this folder, for example:\n"
         "#\n"
         "#     /srv/app/.zun/nginx/myrules.conf\n"
         "#\n" +
         rules + "#   - Reload after changes:  zun host reload\n#\n" + kDash +
         "# zun's current default for this service (for reference only):\n" + kDash + "#\n" + block + "#\n" + kDash +
         "# Example addition -- copy into a real *.conf file to use:\n" + kDash + "#\n" + example;
}

TEST(Example, NginxTextWithTheServiceBlock) {
  std::string got = renderCustomConfigExample("nginx", "/srv/app/.zun/nginx", "a;\n\n    b {\n    }\n\n\n");
  EXPECT_EQ(got, expected("# Every *.conf here is included INSIDE the service's server { } block,\n"
                          "# right after zun's own directives.\n"
                          "#\n"
                          "# Rules:\n"
                          "#   - New location blocks and directives may be ADDED.\n"
                          "#   - A location that zun already emits (for example location / or\n"
                          "#     location ~ \\.php) may NOT be redefined: nginx rejects duplicate\n"
                          "#     locations with \"duplicate location\" on reload.\n",
                          "# a;\n#\n#     b {\n#     }\n",
                          "# location = /healthz {\n#     default_type text/plain;\n#     return 200 \"ok\";\n# }\n"));
}

TEST(Example, ApacheTextForAnyOtherName) {
  std::string got = renderCustomConfigExample("apache", "/srv/app/.zun/nginx", "X\n");
  EXPECT_EQ(got, expected("# Every *.conf here is included INSIDE the service's <VirtualHost>\n"
                          "# (both :80 and :443), right after zun's own directives.\n"
                          "#\n"
                          "# Rules:\n"
                          "#   - New directives and <Location> blocks may be ADDED.\n"
                          "#   - Avoid directives that conflict with zun's (for example a second\n"
                          "#     DirectoryIndex, or a SetHandler for .php).\n",
                          "# X\n", "# <Location \"/healthz\">\n#     Require all granted\n# </Location>\n"));
  EXPECT_EQ(renderCustomConfigExample("httpd", "/srv/app/.zun/nginx", "X\n"), got);
}

// Root's server reads copies taken at each host write: a reload alone does
// not bring a change in.
TEST(Example, ACopiedFolderSaysHowChangesAreTaken) {
  std::string plain = renderCustomConfigExample("nginx", "/srv/app/.zun/nginx", "X\n");
  std::string copied = renderCustomConfigExample("nginx", "/srv/app/.zun/nginx", "X\n", true);
  const std::string reload = "#   - Reload after changes:  zun host reload\n";
  ASSERT_NE(plain.find(reload), std::string::npos);
  EXPECT_EQ(copied, strfmt::ReplaceAll(plain, reload,
                                       "#   - nginx runs as root here and reads root's copies of these files,\n"
                                       "#     taken each time zun writes the host's file: after changes, write it\n"
                                       "#     again (zun host add <host> --replace); a reload alone keeps the old "
                                       "copies.\n"));
}

struct AppFixture {
  TempDir dir;
  osutil::StringWriter out, err;
  osutil::LineReader in{std::string()};
  std::unique_ptr<cliapp::App> app;
  AppFixture() {
    config::Config cfg;
    cfg.Domains = dir / "domains";
    cfg.NginxLogDir = "/var/log/nginx";
    app = std::make_unique<cliapp::App>(cfg, &out, &err, &in);
  }
};

WriteParams nodeParams(const std::string& base) {
  WriteParams p;
  p.Host = "app.test";
  p.SvcType = "node";
  p.Port = 4100;
  p.CustomConfigBaseDir = base;
  return p;
}

TEST(Scaffold, WritesTheReferenceWithTheRenderedBlock) {
  AppFixture f;
  auto provider = f.app->Provider();
  ASSERT_TRUE(provider);
  std::string base = f.dir / "svc/.zun";
  cliapp::HostModule(*f.app).writeCustomConfigScaffold(*provider, nodeParams(base));
  std::string text = readText(base + "/nginx/default.conf.example");
  EXPECT_NE(text.find("#         proxy_pass http://127.0.0.1:4100;\n"), std::string::npos) << text;
  EXPECT_EQ(text, renderCustomConfigExample("nginx", base + "/nginx", *provider->RenderServiceConfig(nodeParams(base))));
  EXPECT_EQ(f.err.str(), "");
  // The reference never matches the include pattern.
  EXPECT_FALSE(*matchPattern("*.conf", "default.conf.example"));
}

TEST(Scaffold, NothingWithoutABaseFolder) {
  AppFixture f;
  cliapp::HostModule(*f.app).writeCustomConfigScaffold(*f.app->Provider(), nodeParams(""));
  EXPECT_FALSE(fs::exists(f.dir / "svc"));
  EXPECT_EQ(f.err.str(), "");
}

TEST(Scaffold, ProblemsOnlyWarn) {
  AppFixture f;
  std::string base = f.dir / "svc/.zun";
  writeText(base, "a file where the .zun folder goes");
  cliapp::HostModule(*f.app).writeCustomConfigScaffold(*f.app->Provider(), nodeParams(base));
  EXPECT_TRUE(f.err.str().starts_with("[WARN] could not create custom-config dir " + base + "/nginx: ")) << f.err.str();

  f.err.clear();
  auto bad = nodeParams(f.dir / "svc2/.zun");
  bad.SvcType = "ruby";
  cliapp::HostModule(*f.app).writeCustomConfigScaffold(*f.app->Provider(), bad);
  EXPECT_TRUE(f.err.str().starts_with("[WARN] could not render reference custom-config: template not found: nginx/ruby.conf: "))
      << f.err.str();

  f.err.clear();
  std::string base3 = f.dir / "svc3/.zun";
  fs::create_directories(base3 + "/nginx/default.conf.example/inside");
  cliapp::HostModule(*f.app).writeCustomConfigScaffold(*f.app->Provider(), nodeParams(base3));
  EXPECT_TRUE(f.err.str().starts_with("[WARN] could not write reference custom-config " + base3 +
                                      "/nginx/default.conf.example: "))
      << f.err.str();
}

}  // namespace
}  // namespace zun::hostprovider
