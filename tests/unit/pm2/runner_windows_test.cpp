// pm2 on Windows: an Administrator terminal ("net session" succeeds) is
// refused as root is on unix; its home folder follows the user's profile.
#include <gtest/gtest.h>

#include "../windows_support.h"
#include "pm2/pm2.h"

namespace zun::pm2 {
namespace {

using testutil::ScopedEnv;
using testutil::StandIn;
using testutil::TempDir;

TEST(Runner, RefusedInAnAdministratorTerminalOnly) {
  TempDir dir;
  StandIn net(dir / "bin", "net");
  StandIn pm2(dir / "bin", "pm2");
  pm2.answer(0, "6.0.14\n");
  ScopedEnv path("PATH", dir / "bin");
  ScopedEnv home("PM2_HOME", dir / "pm2home");

  net.answer(0);
  auto refused = pm2::Run({"save"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "do not run pm2 as root/Administrator; run this zun command as your normal user");
  EXPECT_EQ(Version(), "installed (version not checked as root)");
  // Reading the process list starts pm2's daemon when none answers: it
  // is refused too.
  pm2.answer(0, "[]\n");
  EXPECT_FALSE(List());
  EXPECT_TRUE(pm2.calls().empty());

  net.answer(2);
  pm2.answer(0, "6.0.14\n");
  EXPECT_FALSE(pm2::Run({"save"}));
  EXPECT_EQ(Version(), "6.0.14");
  auto calls = pm2.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(testutil::recordedArgs(calls[0]), std::vector<std::string>{"save"});
}

TEST(Home, TheProfilesFolderWithoutPM2Home) {
  ScopedEnv pm2Home("PM2_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", "C:\\users\\op");
  EXPECT_EQ(Home().value_or(""), "C:\\users\\op\\.pm2");
}

}  // namespace
}  // namespace zun::pm2
