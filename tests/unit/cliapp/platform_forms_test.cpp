// The portable pieces behind the platform forms of the reports and the
// maintenance commands: the upgrade refusal, and the doctor's private-file list and its Security check.
#include <gtest/gtest.h>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/doctor_internal.h"
#include "cliapp/upgrade_internal.h"

namespace zun::cliapp {
namespace {

// The Windows refusal is two lines: the second, indented under the first,
// names the download page.
TEST(Upgrade, RefusalNamesTheDownloadPageOnItsOwnLine) {
  // The download address is passed in, and the expected message quotes it word for word after
  // "download the new release from".
  Error err = upgradeRefusal("https://releases.example.invalid/windows");
  EXPECT_EQ(err.Message(),
            "zun upgrade installs through install.sh, which is a unix shell script.\n"
            "On Windows, download the new release from https://releases.example.invalid/windows and replace the "
            "binary.");
  // errorLine puts "ERROR: " before the first line and indents each later line by seven spaces,
  // the width of that prefix, then ends with a line feed.
  EXPECT_EQ(errorLine(err.Message()),
            "ERROR: zun upgrade installs through install.sh, which is a unix shell script.\n"
            "       On Windows, download the new release from https://releases.example.invalid/windows and replace "
            "the binary.\n");
}

// A workspace holding every kind of private file, and files of the same
// folders that are not private.
TEST(Doctor, PrivateFilesOfTheWorkspace) {
  // Every root the private-file search looks under is pointed into the temporary folder.
  testutil::TempDir dir;
  config::Config cfg;
  cfg.ZunHome = dir.path();
  cfg.ConfigFile = dir / "config";
  cfg.Domains = dir / "domains";
  cfg.Configs = dir / "configs";
  cfg.SSL = dir / "ssl";
  cfg.Backups = dir / "backups";
  // Beside the private files are ones the expected list leaves out: databases.config.json, the
  // public page, an env file without a leading dot, host.env, an .env.example and fullchain.pem.
  for (const char* rel :
       {"config", "domains/com-example/services.config.json", "domains/com-example/zun.config.json",
        "domains/com-example/databases.config.json", "domains/com-example/web/public/index.html",
        "domains/com-example/web/.env", "domains/com-example/web/.env.local", "domains/com-example/web/env",
        "configs/host.env", "configs/database/main.env", "configs/database/main.env.example",
        "ssl/hosts/a.example.com/privkey.pem", "ssl/hosts/a.example.com/fullchain.pem",
        "ssl/hosts/a.example.com/ssl.json", "ssl/hosts/a.example.com/sync.json",
        "backups/com-example/database/2026-12-14/main.sql.gz", "backups/com-example/source/web.zip",
        "backups/loose.zip"}) {
    testutil::writeText(dir / rel, "x");
  }
  // Whole vectors are compared, so both the set of paths and their order must match.
  std::vector<std::string> want;
  for (const char* rel :
       {"config", "domains/com-example/services.config.json", "domains/com-example/zun.config.json",
        "domains/com-example/web/.env", "domains/com-example/web/.env.local", "configs/database/main.env",
        "ssl/hosts/a.example.com/privkey.pem", "ssl/hosts/a.example.com/ssl.json",
        "ssl/hosts/a.example.com/sync.json", "backups/com-example/database/2026-12-14/main.sql.gz",
        "backups/com-example/source/web.zip", "backups/loose.zip"}) {
    want.push_back(dir / rel);
  }
  EXPECT_EQ(privateFilePaths(cfg), want);

  // Roots that do not exist give an empty list, not an error; Configs and SSL are left unset here.
  config::Config absent;
  absent.ConfigFile = dir / "none/config";
  absent.Domains = dir / "none/domains";
  absent.Backups = dir / "none/backups";
  EXPECT_TRUE(privateFilePaths(absent).empty());
}

TEST(Doctor, PrivateFileAccessIsOneCheck) {
  osutil::StringWriter out;
  reporter quiet(&out, false);
  // With no flagged paths the result is a single ok check that names how many files were checked.
  reportPrivateFileAccess(quiet, 7, {}, "alice");
  ASSERT_EQ(quiet.Checks().size(), 1u);
  EXPECT_EQ(quiet.Checks()[0].Level, "ok");
  EXPECT_EQ(out.str(), "  ✓ 7 private file(s) checked: none readable by every account on this machine\n");

  osutil::StringWriter listed;
  reporter loud(&listed, false);
  // Two flagged paths still make one warn check, not one per file. The count, each path indented,
  // and an icacls command granting the named account are printed.
  reportPrivateFileAccess(loud, 7, {"C:\\zun\\config", "C:\\zun\\configs\\database\\main.env"}, "alice");
  ASSERT_EQ(loud.Checks().size(), 1u);
  EXPECT_EQ(loud.Checks()[0].Level, "warn");
  EXPECT_EQ(listed.str(),
            "  ⚠ private file(s) readable by every account on this machine -- 2 found:\n"
            "      C:\\zun\\config\n"
            "      C:\\zun\\configs\\database\\main.env\n"
            "[INFO] They hold keys, passwords and service settings; zun writes them for you, SYSTEM and "
            "Administrators only.\n"
            "[INFO] Fix, per file: icacls <file> /inheritance:r /grant:r \"alice:F\" *S-1-5-18:F *S-1-5-32-544:F "
            "/remove:g *S-1-1-0 *S-1-5-11 *S-1-5-32-545\n");
  osutil::StringWriter unnamed;
  reporter anyone(&unnamed, false);
  // An empty account name makes the grant fall back to the %USERNAME% placeholder.
  reportPrivateFileAccess(anyone, 1, {"C:\\zun\\config"}, "");
  EXPECT_NE(unnamed.str().find("/grant:r \"%USERNAME%:F\""), std::string::npos) << unnamed.str();
}

}  // namespace
}  // namespace zun::cliapp
