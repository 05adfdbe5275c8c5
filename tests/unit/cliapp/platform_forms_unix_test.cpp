// The unix side of the reports' platform forms: permissions and links
// exist, a go entry is only the name written, and "other" read bits tell
// who may read a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../testutil.h"
#include "cliapp/report_platform.h"

namespace zun::cliapp {
namespace {

TEST(PlatformForms, UnixHasPermissionsLinksAndInstallScript) {
  EXPECT_TRUE(kUnixPermissions);
  EXPECT_TRUE(kLinkedHostFiles);
  EXPECT_TRUE(kSelfUpgrade);
  for (const char* entry : {"app", "bin/server", "app.exe", "app.js"}) {
    EXPECT_EQ(programEntryNames(entry), std::vector<std::string>{entry}) << entry;
  }
}

TEST(PlatformForms, OtherReadBitMeansEveryAccount) {
  testutil::TempDir dir;
  std::string file = dir / "main.env";
  testutil::writeText(file, "x");
  for (auto [mode, open] : std::initializer_list<std::pair<mode_t, bool>>{
           {0600, false}, {0640, false}, {0604, true}, {0644, true}, {0602, false}}) {
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    auto got = readableByAllLocalUsers(file);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, open) << std::oct << mode;
  }
  EXPECT_FALSE(readableByAllLocalUsers(dir / "missing"));
}

}  // namespace
}  // namespace zun::cliapp
