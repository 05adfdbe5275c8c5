// The create wizard's alias check where the binary cannot reach it: an
// alias already registered on the very service being extended (the wizard
// meets that only after the host is created), next to the refusals, with
// and without a web server to ask.
#include <gtest/gtest.h>

#include <filesystem>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/create_internal.h"

namespace zun::cliapp {
namespace {

using testutil::TempDir;

TEST(CreateAliasCheck, SameServicePassesOthersAreRefused) {
  TempDir dir;
  testutil::writeText(dir / "domains/com-example/services.config.json",
                      R"({"domain": "com-example", "services": [)"
                      R"({"name": "www", "type": "static", "enabled": true, "hosts": ["example.com", "www.example.com"]},)"
                      R"({"name": "blog", "type": "static", "enabled": true, "hosts": ["www.blog.com"]}]})"
                      "\n");
  for (const char* host : {"www.example.com", "www.blog.com", "www.free.com"}) {
    testutil::writeText(dir / (std::string("sites/zun__") + host + ".conf"), "server {}\n");
  }
  struct Case {
    std::string provider, alias, service, error;
  };
  const Case cases[] = {
      {"nginx", "www.example.com", "www", ""},
      {"nginx", "www.example.com", "shop", "host alias is already registered: www.example.com -> com-example/www"},
      {"nginx", "www.blog.com", "www", "host alias is already registered: www.blog.com -> com-example/blog"},
      {"nginx", "www.free.com", "www", "host alias config already exists: www.free.com"},
      {"nginx", "www.new.com", "www", ""},
      {"skip", "www.free.com", "www", ""},
      {"skip", "www.blog.com", "www", "host alias is already registered: www.blog.com -> com-example/blog"},
      {"nginx", "localhost", "www", "unsupported domain name: localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.alias + " " + c.service);
    config::Config cfg;
    cfg.Domains = dir / "domains";
    cfg.HostProvider = c.provider;
    cfg.NginxSitesAvailable = dir / "sites";
    cfg.NginxSitesEnabled = dir / "sites";
    osutil::StringWriter out, err;
    osutil::LineReader in{std::string()};
    App app(cfg, &out, &err, &in);
    Error got = CreateModule(app).validateHostAliasAvailable(c.alias, "com-example", c.service);
    if (c.error.empty()) {
      EXPECT_FALSE(got) << got.Message();
    } else {
      ASSERT_TRUE(got);
      EXPECT_TRUE(got.Message().starts_with(c.error)) << got.Message();
    }
    EXPECT_EQ(out.str() + err.str(), "");
  }
}

}  // namespace
}  // namespace zun::cliapp
