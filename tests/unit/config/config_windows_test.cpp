// The Windows defaults of the configuration: where the workspace lives,
// what its root says about the environment, the temporary folder, and
// backslash joins of configured values.
#include <gtest/gtest.h>

#include "../windows_support.h"
#include "config/config.h"

namespace zun::config {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeText;

// Production puts the workspace at ProgramData's value plus "zun", joined with backslashes and
// with any trailing separator dropped (D:/Data/ gives D:\Data\zun). An unset or empty ProgramData
// falls back to C:\ProgramData. Every other environment name, "Production" with a capital
// included, uses USERPROFILE plus "zun", so the match on "production" is exact.
TEST(DefaultZunHome, ProductionInProgramDataElseTheHomeFolder) {
  ScopedEnv profile("USERPROFILE", "C:\\users\\op");
  struct Case {
    std::optional<std::string> programData;
    std::string env, want;
  } cases[] = {
      {std::nullopt, "production", "C:\\ProgramData\\zun"},
      {"", "production", "C:\\ProgramData\\zun"},
      {"D:\\Data", "production", "D:\\Data\\zun"},
      {"D:/Data/", "production", "D:\\Data\\zun"},
      {"C:\\ProgramData", "Production", "C:\\users\\op\\zun"},
      {"C:\\ProgramData", "development", "C:\\users\\op\\zun"},
      {"C:\\ProgramData", "", "C:\\users\\op\\zun"},
  };
  for (const auto& c : cases) {
    ScopedEnv pd("ProgramData", c.programData);
    EXPECT_EQ(DefaultZunHome(c.env), c.want) << c.env << " " << c.programData.value_or("<unset>");
  }
}

// Production is inferred only when the root begins with ProgramData's text byte for byte.
// "C:\ProgramDataX\zun" still counts, a lowercased root does not, and an empty or unset
// ProgramData never matches.
TEST(InferEnvironment, APlainBytePrefixOfProgramData) {
  struct Case {
    std::optional<std::string> programData;
    std::string root, want;
  } cases[] = {
      {"C:\\ProgramData", "C:\\ProgramData\\zun", "production"},
      {"C:\\ProgramData", "C:\\ProgramDataX\\zun", "production"},
      {"C:\\ProgramData", "c:\\programdata\\zun", "development"},
      {"C:\\ProgramData", "D:\\zun", "development"},
      {"", "C:\\ProgramData\\zun", "development"},
      {std::nullopt, "C:\\ProgramData\\zun", "development"},
  };
  for (const auto& c : cases) {
    ScopedEnv pd("ProgramData", c.programData);
    EXPECT_EQ(inferEnvironmentFromZunHome(c.root), c.want) << c.root;
  }
}

// USERPROFILE and ProgramData point into the test's temporary folder, and HOME, ZUN_CONFIG_FILE,
// ZUN_ENV, ZUN_HOME and TMPDIR are unset. Only the variables a test sets itself can then reach
// Load.
class LoadTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv profile{"USERPROFILE", dir / "home"};
  ScopedEnv home{"HOME", std::nullopt};
  ScopedEnv cfg{"ZUN_CONFIG_FILE", std::nullopt};
  ScopedEnv env{"ZUN_ENV", std::nullopt};
  ScopedEnv zh{"ZUN_HOME", std::nullopt};
  ScopedEnv tmp{"TMPDIR", std::nullopt};
  ScopedEnv pd{"ProgramData", dir / "ProgramData"};
};

// With nothing configured, the environment is development and every path derives from USERPROFILE:
// the config file under home\.zun and the workspace at home\zun.
TEST_F(LoadTest, OnlyTheUserProfile) {
  auto c = Load();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Env, "development");
  EXPECT_EQ(c->ConfigFile, dir / "home/.zun/config");
  EXPECT_EQ(c->ZunHome, dir / "home/zun");
  EXPECT_EQ(c->Domains, dir / "home/zun/domains");
  EXPECT_EQ(c->ACME, dir / "home/zun/ssl/acme");
  // GetTempPathW returns the length without the terminating null, and the path it gives ends in a
  // backslash. Taking n - 1 characters drops that backslash, so Load's Tmp is expected without a
  // trailing separator.
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string systemTemp = testutil::narrow(std::wstring(buf, n - 1));
  EXPECT_EQ(c->Tmp, systemTemp);
  // A TMPDIR set afterwards wins over the system temporary folder on the next Load.
  ScopedEnv t("TMPDIR", "D:\\tmp");
  EXPECT_EQ(Load()->Tmp, "D:\\tmp");
}

TEST_F(LoadTest, ProductionLivesInProgramData) {
  ScopedEnv e("ZUN_ENV", "production");
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ZunHome, dir / "ProgramData/zun");
  EXPECT_EQ(c->Logs, dir / "ProgramData/zun/logs");
}

TEST_F(LoadTest, ConfiguredRootsKeepTheirTextAndJoinWithBackslashes) {
  // A zun_home in the config file that begins with ProgramData's value makes Load infer
  // production, although ZUN_ENV is unset.
  writeText(dir / "home/.zun/config", "zun_home=" + dir / "ProgramData/zun\n");
  auto inferred = Load();
  ASSERT_TRUE(inferred);
  EXPECT_EQ(inferred->Env, "production");

  // D:/srv/zun does not begin with ProgramData, so the environment is development. The root keeps
  // its forward slashes as written, while paths derived from it are joined with backslashes.
  writeText(dir / "home/.zun/config", "zun_home=D:/srv/zun\n");
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Env, "development");
  EXPECT_EQ(c->ZunHome, "D:/srv/zun");
  EXPECT_EQ(c->Domains, "D:\\srv\\zun\\domains");
  EXPECT_EQ(c->ACME, "D:\\srv\\zun\\ssl\\acme");
}

}  // namespace
}  // namespace zun::config
