// service status with a rule that names systemd for go and python (no type
// selects it in the product) and a stand-in systemctl (shell scripts); the
// chown account choice among unix accounts.
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/service_internal.h"

namespace zun::cliapp {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

void script(const std::string& path, const std::string& body) {
  testutil::writeText(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// An App over in-memory streams and a workspace in a temporary folder; the
// search path holds only the stand-ins of bin, and no PHP-FPM is detected.
struct Fixture {
  Fixture() : app(makeConfig(dir), &out, &err, &in), path("PATH", dir / "bin"), noColor("NO_COLOR", "1") {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "domains");
    phpfpm::SetRootsForTest({{dir / "no-homebrew"}, dir / "no-debian", dir / "no-run"});
  }
  ~Fixture() { phpfpm::SetRootsForTest(phpfpm::Roots{}); }
  static config::Config makeConfig(const TempDir& d) {
    config::Config cfg;
    cfg.Domains = d / "domains";
    cfg.Configs = d / "configs";
    return cfg;
  }

  TempDir dir;
  osutil::StringWriter out, err;
  osutil::LineReader in{std::string()};
  App app;
  ScopedEnv path;
  ScopedEnv noColor;
};

std::string systemdForGoAndPython(std::string_view type) {
  if (type == "go" || type == "python") return "systemd";
  return domainmodel::ProcessProviderFor(type);
}

TEST(ServiceStatus, NoServices) {
  Fixture f;
  EXPECT_FALSE(ServiceModule(f.app).serviceStatus(systemdForGoAndPython));
  EXPECT_EQ(f.out.str(), "No services found.\n");
  EXPECT_EQ(f.err.str(), "");
}

// Every group and kind of row. pm2 is not installed, so its list fails
// once and its services read "not started"; the go unit answers both
// samples, the python unit none.
TEST(ServiceStatus, GroupsRowsAndProcessLines) {
  Fixture f;
  testutil::writeText(f.dir / "domains/a/services.config.json", R"({
  "domain": "a",
  "services": [
    {"name": "api", "enabled": true, "type": "node", "port": 3000},
    {"name": "old", "enabled": false, "type": "node", "port": 3001},
    {"name": "worker", "enabled": true, "type": "go", "port": 3002},
    {"name": "gone", "enabled": true, "type": "python", "env": {"PORT": "3003"}},
    {"name": "site", "enabled": true, "type": "static"},
    {"name": "site2", "enabled": false, "type": "static"},
    {"name": "legacy", "enabled": true, "type": "php"},
    {"name": "shop", "enabled": true, "type": "php", "phpVersion": "7.4"}
  ]
}
)");
  // CPU time grows by 100 ms between the two samples 200 ms apart: 50%.
  std::string calls = f.dir / "calls";
  script(f.dir / "bin/systemctl",
         "echo \"$*\" >> " + calls +
             "\n"
             "[ \"$1 $2\" = \"show zun_a_worker.service\" ] || exit 1\n"
             // Shell built-ins only: the search path holds nothing else.
             "n=0; [ -f " + calls + ".n ] && read n < " + calls + ".n; n=$((n + 1)); echo $n > " + calls + ".n\n"
             "printf 'ActiveState=active\\nMainPID=4242\\nCPUUsageNSec=%d\\nMemoryCurrent=52428800\\n' "
             "$((n * 100000000))\n");

  EXPECT_FALSE(ServiceModule(f.app).serviceStatus(systemdForGoAndPython));
  EXPECT_EQ(f.out.str(),
            "PM2 (node)\n"
            "  [on]    a/api   :3000      not started\n"
            "      zun_a_api                    cpu -       mem -\n"
            "  [off]   a/old   :3001      disabled\n"
            "\n"
            "SYSTEMD (go/python)\n"
            "  [on]   a/worker   :3002   pid 4242   active\n"
            "      zun_a_worker                 cpu 50.0%   mem 50mb\n"
            "  [on]   a/gone     :3003              unknown\n"
            "      zun_a_gone                   cpu -       mem -\n"
            "\n"
            "PHP-FPM (php)\n"
            "  [on]   a/legacy   n/a      assumed running (fpm)\n"
            "  [on]   a/shop     n/a      php 7.4 no longer detected on this host\n"
            "\n"
            "STATIC (no process)\n"
            "  [on]    a/site    n/a      served by web server\n"
            "  [off]   a/site2   -        disabled\n"
            "\n"
            "(process status only -- for end-to-end health: zun health)\n");
  // As root no pm2 command runs at all.
  EXPECT_THAT(f.err.str(), ::testing::StartsWith(
                               geteuid() == 0 ? "[WARN] pm2 status unavailable: do not run pm2 as root/Administrator"
                                              : "[WARN] pm2 status unavailable: pm2 jlist: "));
  // One sample of every unit, twice: never once per row.
  std::string log = testutil::readText(calls);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

// Only disabled pm2 services: pm2's list is not read.
TEST(ServiceStatus, DisabledServicesReadNoProcessList) {
  Fixture f;
  script(f.dir / "bin/pm2", "echo called >> " + f.dir / "pm2-calls" + "\nexit 1\n");
  testutil::writeText(f.dir / "domains/a/services.config.json",
                      R"({"domain": "a", "services": [{"name": "old", "enabled": false, "type": "node", "port": 3001}]})");
  EXPECT_FALSE(ServiceModule(f.app).serviceStatus(domainmodel::ProcessProviderFor));
  EXPECT_EQ(f.out.str(),
            "PM2 (node)\n"
            "  [off]   a/old   :3001      disabled\n"
            "\n"
            "(process status only -- for end-to-end health: zun health)\n");
  EXPECT_EQ(f.err.str(), "");
  EXPECT_FALSE(fs::exists(f.dir / "pm2-calls"));
}

TEST(ServiceChown, AccountChoice) {
  Fixture f;
  auto root = ServiceModule(f.app).resolveChownTarget({"--yes", "root", "other"});
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->uid, "0");

  auto none = ServiceModule(f.app).resolveChownTarget({"--yes", "-y"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no account given and no operator account is configured for this host.\nName one (zun service chown "
            "<domain>/<service> <user>), or run `zun setup` to record one.");
  // An empty word ends the scan without a name.
  EXPECT_FALSE(ServiceModule(f.app).resolveChownTarget({"", "root"}));

  f.app.Cfg.OperatorUser = "root";
  auto operatorAccount = ServiceModule(f.app).resolveChownTarget({});
  ASSERT_TRUE(operatorAccount);
  EXPECT_EQ(operatorAccount->name, "root");

  auto missing = ServiceModule(f.app).resolveChownTarget({"no-such-account-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no such account: no-such-account-here");

  EXPECT_FALSE(isServiceAccountUID(0));
  EXPECT_FALSE(isServiceAccountUID(4000000000u));
}

}  // namespace
}  // namespace zun::cliapp
