// systemctl and journalctl on Windows are started directly, never through
// an elevation step, whether or not the terminal is an Administrator one.
// Both are stand-ins: nothing on Windows provides them.
#include <gtest/gtest.h>

#include "../windows_support.h"
#include "systemd/systemd.h"

namespace zun::systemd {
namespace {

using testutil::recordedArgs;
using testutil::ScopedEnv;
using testutil::StandIn;
using testutil::TempDir;
using Args = std::vector<std::string>;

TEST(Windows, SystemctlAndJournalctlRunDirectly) {
  const std::string unit = "zun_com-example_api.service";
  for (int netStatus : {0, 2}) {
    TempDir dir;
    StandIn net(dir / "bin", "net");
    net.answer(netStatus);
    StandIn systemctl(dir / "bin", "systemctl");
    StandIn journalctl(dir / "bin", "journalctl");
    ScopedEnv path("PATH", dir / "bin");

    EXPECT_FALSE(Start("com-example", "api")) << netStatus;
    systemctl.answer(0, "active\n");
    EXPECT_TRUE(IsActive("com-example", "api")) << netStatus;
    systemctl.answer(0, "ActiveState=failed\nSubState=failed\nResult=exit-code\nNRestarts=3\nExecMainStatus=1\n");
    auto state = ShowDiagState("com-example", "api");
    ASSERT_TRUE(state.has_value()) << state.error().Message();
    EXPECT_EQ(state->ActiveState, "failed");
    EXPECT_FALSE(Logs("com-example", "api", "50")) << netStatus;

    auto calls = systemctl.calls();
    ASSERT_EQ(calls.size(), 3u) << netStatus;
    EXPECT_EQ(recordedArgs(calls[0]), (Args{"start", unit}));
    EXPECT_EQ(recordedArgs(calls[1]), (Args{"is-active", unit}));
    EXPECT_EQ(recordedArgs(calls[2]),
              (Args{"show", unit, "--property=ActiveState,SubState,Result,NRestarts,ExecMainStatus"}));
    auto logs = journalctl.calls();
    ASSERT_EQ(logs.size(), 1u) << netStatus;
    EXPECT_EQ(recordedArgs(logs[0]), (Args{"-u", unit, "-n", "50", "-f"}));
  }
}

TEST(Windows, AMissingProgramIsTheStartError) {
  TempDir dir;
  StandIn net(dir / "bin", "net");
  net.answer(2);
  ScopedEnv path("PATH", dir / "bin");
  auto started = Start("com-example", "api");
  ASSERT_TRUE(started);
  EXPECT_NE(started.Message().find("systemctl"), std::string::npos) << started.Message();
  auto logs = Logs("com-example", "api", "10");
  ASSERT_TRUE(logs);
  EXPECT_NE(logs.Message().find("journalctl"), std::string::npos) << logs.Message();
}

}  // namespace
}  // namespace zun::systemd
