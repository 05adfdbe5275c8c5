// The per-service pool path of the Windows build, in-process: records
// written on a unix machine (a php service with its own pool) met by
// removal, re-grant after a checkout and a deploy's pool rewrite; and the
// hosts-entry step's elevation warning, which hangs on "net session" (the
// hosts file is under SystemRoot, which wine imposes on every program it
// starts, so this runs here).
#include <gtest/gtest.h>

#include "../windows_support.h"
#include "cliapp/app.h"
#include "cliapp/host_internal.h"

namespace zun::cliapp {
namespace {

using testutil::readText;
using testutil::ScopedEnv;
using testutil::StandIn;
using testutil::TempDir;
using testutil::writeText;

// The reason every pool operation carries on this build; the re-grant warning below ends with it.
const std::string kNoPools = "per-service php-fpm pools are not supported on Windows";

struct Fixture {
  Fixture() : app(makeConfig(dir), &out, &err, &in), path("PATH", dir / "bin") { net.answer(2); }
  static config::Config makeConfig(const TempDir& d) {
    config::Config cfg;
    cfg.ZunHome = d.path();
    cfg.Domains = d / "domains";
    cfg.Configs = d / "configs";
    return cfg;
  }
  // Replaces the whole services record of com-example with the given comma-separated service
  // objects.
  void services(const std::string& list) {
    writeText(dir / "domains/com-example/services.config.json",
              "{\"domain\": \"com-example\", \"services\": [" + list + "]}\n");
  }
  // The document root the tests expect for a service: its public folder under the domain.
  std::string docRoot(const std::string& service) { return dir / ("domains/com-example/" + service + "/public"); }

  TempDir dir;
  StandIn net{dir / "bin", "net"};
  osutil::StringWriter out, err;
  osutil::LineReader in{std::string()};
  App app;
  ScopedEnv path;
};

// A php service record as a unix machine writes it, with both a PHP version and a pool group set.
const char* kCarried = R"({"name": "shop", "enabled": true, "type": "php", "phpVersion": "8.2", )"
                       R"("phpPoolGroup": "zun_com-example_shop"})";

TEST(PHPPool, TeardownOfARecordFromUnixClearsBothFieldsAndRemovesNoAccount) {
  Fixture f;
  f.services(kCarried);
  EXPECT_TRUE(PHPPoolModule(f.app).teardownPHPPool("com-example", "shop"));
  // PHP 8.2 cannot be resolved here, so only a warning is given. The record still loses phpVersion
  // and phpPoolGroup, and the service entry itself stays.
  EXPECT_EQ(f.err.str(), "[WARN] could not resolve PHP 8.2 to remove its php-fpm pool (already uninstalled?)\n");
  std::string records = readText(f.dir / "domains/com-example/services.config.json");
  EXPECT_EQ(records.find("phpVersion"), std::string::npos) << records;
  EXPECT_EQ(records.find("phpPoolGroup"), std::string::npos) << records;
  EXPECT_NE(records.find("\"shop\""), std::string::npos) << records;
}

TEST(PHPPool, ReapplyAfterACheckoutWarnsPerRecord) {
  Fixture f;
  f.services(std::string(kCarried) +
             R"(, {"name": "nogroup", "enabled": true, "type": "php", "phpVersion": "8.2"})"
             R"(, {"name": "noroot", "enabled": true, "type": "php", "phpVersion": "8.2", "phpPoolGroup": "g"})"
             R"(, {"name": "endpoint", "enabled": true, "type": "php"})");
  // Only shop and endpoint get document roots; noroot is left without one so that its warning is
  // reached.
  std::filesystem::create_directories(TempDir::fsPath(f.docRoot("shop")));
  std::filesystem::create_directories(TempDir::fsPath(f.docRoot("endpoint")));
  EXPECT_EQ(PHPPoolModule(f.app).phpPoolDocRoot("com-example", "shop"), f.docRoot("shop"));

  // Each row reaches a different gap. Shop has version, group and root, but pools are unsupported,
  // so the manual chgrp and chmod command is printed. Nogroup lacks a group, noroot lacks a
  // folder, and endpoint has no PHP version, so it stays silent.
  struct Case {
    std::string service;
    std::string err;
    std::string out;
  } cases[] = {
      {"shop", "[WARN] could not re-grant php-fpm pool access to " + f.docRoot("shop") + ": " + kNoPools + "\n",
       "[INFO] Run manually: sudo chgrp -R zun_com-example_shop " + f.docRoot("shop") + " && sudo chmod -R g+rX " +
           f.docRoot("shop") + "\n"},
      {"nogroup",
       "[WARN] service com-example/nogroup has a php-fpm pool but no recorded pool group -- re-create the pool to "
       "repair it (`zun source backup com-example/nogroup`, then `zun service remove com-example/nogroup` and "
       "`zun service add com-example/nogroup`)\n",
       ""},
      {"noroot",
       "[WARN] service com-example/noroot has a php-fpm pool but no document root at " + f.docRoot("noroot") +
           " -- pool access not re-granted\n",
       ""},
      {"endpoint", "", ""},
  };
  // Each row's output is collected so the whole-domain run can be compared with all of it joined
  // in row order.
  std::string allErr, allOut;
  for (const auto& c : cases) {
    // The buffers are cleared before each row so every row is judged only on its own output.
    f.err.clear();
    f.out.clear();
    PHPPoolModule(f.app).reapplyPHPPoolAccess("com-example", c.service);
    EXPECT_EQ(f.err.str(), c.err) << c.service;
    EXPECT_EQ(f.out.str(), c.out) << c.service;
    allErr += c.err;
    allOut += c.out;
  }
  // Without a service name every record is visited, in file order.
  f.err.clear();
  f.out.clear();
  PHPPoolModule(f.app).reapplyPHPPoolAccess("com-example", "");
  EXPECT_EQ(f.err.str(), allErr);
  EXPECT_EQ(f.out.str(), allOut);
  // A domain without records is passed over silently.
  f.err.clear();
  PHPPoolModule(f.app).reapplyPHPPoolAccess("com-other", "");
  EXPECT_EQ(f.err.str(), "");
}

// A deploy goes on past a pool that cannot exist here: one warning in the
// rewrite's own words, and success.
TEST(PHPPool, ADeploysRewriteWarnsOnceAndGoesOn) {
  Fixture f;
  f.services(std::string(kCarried) + R"(, {"name": "endpoint", "enabled": true, "type": "php"})");
  // After an update the missing PHP brings only a warning and no error. Endpoint, which has no
  // version, is passed over without a word.
  EXPECT_FALSE(PHPPoolModule(f.app).rewritePHPPoolAfterUpdate("com-example", "shop"));
  EXPECT_EQ(f.err.str(),
            "[WARN] PHP 8.2 is no longer detected on this host, so com-example/shop's pool cannot be rewritten\n");
  f.err.clear();
  EXPECT_FALSE(PHPPoolModule(f.app).rewritePHPPoolAfterUpdate("com-example", "endpoint"));
  EXPECT_EQ(f.err.str(), "");
  // A forced rewrite (service reload) still fails with it.
  auto forced = PHPPoolModule(f.app).rewritePHPPool("com-example", "shop", true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced.Message(), "PHP 8.2 is no longer detected on this host, so com-example/shop's pool cannot be rewritten");
}

TEST(PHPPool, SetupAndTheRecordedPool) {
  Fixture f;
  f.services(kCarried);
  // Asking for a version this host lacks fails at once with an error.
  auto setup = PHPPoolModule(f.app).setupPHPPool("com-example", "shop", "8.3");
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup.Message(), "PHP 8.3 is no longer detected on this host");

  domainmodel::Service record;
  record.Name = "shop";
  record.PHPVersion = "8.2";
  auto missing = PHPPoolModule(f.app).buildPHPPool("com-example", "shop", record);
  // A record with a version but no pool group cannot be built into a pool.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "service com-example/shop has a php-fpm pool but no recorded pool group -- re-create the pool before "
            "changing its PHP settings");
  record.PHPPoolGroup = "zun_grp";
  auto pool = PHPPoolModule(f.app).buildPHPPool("com-example", "a-very-long-service-name", record);
  ASSERT_TRUE(pool.has_value());
  // The user name is cut to 32 characters: "zun_", the domain, an underscore and the service
  // name's first nine letters make 26, then an underscore and six more characters that the test
  // takes from the result as given.
  EXPECT_EQ(pool->User, "zun_com-example_a-very-lo_" + pool->User.substr(26));
  EXPECT_EQ(pool->User.size(), 32u);
  // The pool group comes from the record as written, not from the service name.
  EXPECT_EQ(pool->Group, "zun_grp");
}

TEST(HostsEntry, TheElevationWarningFollowsNetSession) {
  // Status 0 stands for an elevated session and 2 for one that is not; only the second brings a
  // warning.
  for (int netStatus : {0, 2}) {
    Fixture f;
    f.net.answer(netStatus);
    // SystemRoot is pointed into the workspace, so the hosts file written is the one under the
    // temporary folder.
    ScopedEnv root("SystemRoot", f.dir / "Windows");
    writeText(f.dir / "Windows/System32/drivers/etc/hosts", "127.0.0.1 localhost\n");
    auto added = HostModule(f.app).configureLocalHostsEntry("app.test", "yes");
    ASSERT_TRUE(added.has_value()) << added.error().Message();
    EXPECT_TRUE(added->HostsEntry == "127.0.0.1 app.test") << netStatus;
    std::string warning = netStatus == 0 ? ""
                                         : "[WARN] Not running elevated (Re-open your terminal (or PowerShell) as "
                                           "Administrator and re-run this command.). Attempting to write the hosts "
                                           "file anyway.\n";
    EXPECT_EQ(f.err.str(), warning) << netStatus;
    // Either way the hosts file ends up holding the new name.
    EXPECT_NE(readText(f.dir / "Windows/System32/drivers/etc/hosts").find("app.test"), std::string::npos);
  }
}

}  // namespace
}  // namespace zun::cliapp
