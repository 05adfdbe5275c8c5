// Unit rendering and the parsing of `systemctl show` output, from fixtures:
// systemd is not the init system of the machines the tests run on. The
// command sequences are covered by the end-to-end suite with a stand-in
// systemctl.
#include <gtest/gtest.h>

#include "../testutil.h"
#include "systemd/systemd.h"

namespace zun::systemd {
namespace {

using testutil::readText;
using namespace std::string_literals;

std::string golden(const std::string& name) {
  return readText((std::filesystem::path(__FILE__).parent_path() / "golden" / name).string());
}

TEST(Unit, Names) {
  EXPECT_EQ(Name("com-example", "api"), "zun_com-example_api.service");
#ifdef _WIN32
  EXPECT_EQ(UnitPath("com-example", "api"), "\\etc\\systemd\\system\\zun_com-example_api.service");
#else
  EXPECT_EQ(UnitPath("com-example", "api"), "/etc/systemd/system/zun_com-example_api.service");
#endif
}

TEST(Unit, WithoutEnvironmentHasNoEnvironmentLines) {
  Unit u{"com-example", "api", "zun service com-example/api (node)", "/srv/zun/domains/com-example/api",
         "/srv/zun/domains/com-example/api/app.js", {}};
  auto text = unitFileContent(u, "alice", "staff");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, golden("plain.service"));
}

TEST(Unit, EveryValueStaysOneAssignmentOnOneLine) {
  Unit u{"com-example",
         "py",
         "zun service com-example/py (python)",
         "/srv/100%/domains/com-example/py",
         "/usr/bin/python3 /srv/100%/domains/com-example/py/app.py",
         {{"Z", "last"},
          {"GREETING", "hello \"big\" world"},
          {"PERCENT", "100% and %h"},
          {"MULTI", "line one\nline two\r\nExecStartPre=/bin/false"},
          {"BACKSLASH", "C:\\temp\\"},
          {"API_KEY", "s3cr3t"}}};
  auto text = unitFileContent(u, "alice", "staff");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, golden("escapes.service"));
}

TEST(Unit, ValuesThatWouldStartAnotherLineAreRefused) {
  struct Case {
    std::string field;
    Unit unit;
    std::string message;
  };
  Unit base{"com-example", "api", "zun service com-example/api (node)", "/srv/api", "/srv/api/app.js", {}};
  auto with = [&](auto change) {
    Unit u = base;
    change(u);
    return u;
  };
  for (const auto& c : std::vector<Case>{
           {"ExecStart", with([](Unit& u) { u.ExecStart = "/srv/api/app.js\nExecStartPre=/bin/sh"; }),
            R"(systemd unit ExecStart must not contain a line break: "/srv/api/app.js\nExecStartPre=/bin/sh")"},
           {"WorkingDirectory", with([](Unit& u) { u.WorkingDir = "/srv/api\rUser=root"; }),
            R"(systemd unit WorkingDirectory must not contain a line break: "/srv/api\rUser=root")"},
           {"Description", with([](Unit& u) { u.Description = "x\n[Service]"; }),
            R"(systemd unit Description must not contain a line break: "x\n[Service]")"},
           {"env name with =", with([](Unit& u) { u.Env = {{"A=B", "c"}}; }),
            R"(systemd unit environment name is not valid: "A=B")"},
           {"empty env name", with([](Unit& u) { u.Env = {{"", "c"}}; }),
            R"(systemd unit environment name is not valid: "")"},
           // systemd also ends a line at a NUL byte, where no quoting helps.
           {"NUL in ExecStart", with([](Unit& u) { u.ExecStart = "/srv/api/app\0ExecStartPre=+/x"s; }),
            R"(systemd unit ExecStart must not contain a line break: "/srv/api/app\x00ExecStartPre=+/x")"},
           {"NUL in an env value",
            with([](Unit& u) { u.Env = {{"A", "x\0ExecStartPre=+/bin/sh\0#"s}}; }),
            R"(systemd unit environment value of A must not contain a NUL byte: "x\x00ExecStartPre=+/bin/sh\x00#")"},
           {"NUL in an env name", with([](Unit& u) { u.Env = {{"A\0B"s, "c"}}; }),
            R"(systemd unit environment name is not valid: "A\x00B")"},
           // A trailing backslash would swallow the next line.
           {"ExecStart ending in a backslash", with([](Unit& u) { u.ExecStart = "/srv/api/app \\"; }),
            R"(systemd unit ExecStart must not end in a backslash, which would continue it on the next line: )"
            R"("/srv/api/app \\")"},
           {"WorkingDirectory ending in three", with([](Unit& u) { u.WorkingDir = "/srv/api\\\\\\"; }),
            R"(systemd unit WorkingDirectory must not end in a backslash, which would continue it on the next )"
            R"(line: "/srv/api\\\\\\")"},
       }) {
    auto text = unitFileContent(c.unit, "alice", "staff");
    ASSERT_FALSE(text) << c.field;
    EXPECT_EQ(text.error().Message(), c.message);
  }
  EXPECT_FALSE(unitFileContent(base, "alice\nUser=root", "staff"));
  // An even run of backslashes is escaped backslashes, not a continuation.
  Unit escaped = base;
  escaped.ExecStart = "/srv/api/app x\\\\";
  auto text = unitFileContent(escaped, "alice", "staff");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("\nExecStart=/srv/api/app x\\\\\nRestart=always\n"), std::string::npos) << *text;
}

TEST(Show, SampleProperties) {
  auto s = parseSample("ActiveState=active\nMainPID=4242\nCPUUsageNSec=1500000000\nMemoryCurrent=52428800\n");
  EXPECT_EQ(s.state, "active");
  EXPECT_EQ(s.pid, 4242);
  EXPECT_TRUE(s.cpuKnown);
  EXPECT_EQ(s.cpuNSec, 1500000000u);
  EXPECT_TRUE(s.memKnown);
  EXPECT_EQ(s.memBytes, 52428800);

  // A stopped unit: no CPU time, memory of all ones, no main process.
  auto stopped = parseSample(
      "\n  ActiveState=inactive\nMainPID=0\nCPUUsageNSec=[not set]\nMemoryCurrent=18446744073709551615\n\n");
  EXPECT_EQ(stopped.state, "inactive");
  EXPECT_EQ(stopped.pid, 0);
  EXPECT_FALSE(stopped.cpuKnown);
  EXPECT_FALSE(stopped.memKnown);

  // Lines without "=" are skipped; a value is split at the first "=" only.
  auto odd = parseSample("garbage\nMainPID=12abc\nActiveState=a=b\nCPUUsageNSec=\nMemoryCurrent=-1");
  EXPECT_EQ(odd.state, "a=b");
  EXPECT_EQ(odd.pid, 12);
  EXPECT_FALSE(odd.cpuKnown);
  EXPECT_FALSE(odd.memKnown);
  EXPECT_EQ(parseSample("MainPID=x").pid, 0);
}

TEST(Show, SystemdUnsigned) {
  struct Case {
    std::string text;
    bool known;
    uint64_t value;
  };
  for (const auto& c : std::vector<Case>{{"0", true, 0},
                                         {"123456789", true, 123456789},
                                         {"18446744073709551614", true, 18446744073709551614u},
                                         {"18446744073709551615", false, 0},
                                         {"18446744073709551616", false, 0},
                                         {"[not set]", false, 0},
                                         {"", false, 0},
                                         {"-1", false, 0},
                                         {"+1", false, 0},
                                         {" 1", false, 0},
                                         {"12k", false, 0}}) {
    uint64_t v = 0;
    EXPECT_EQ(parseSystemdUint(c.text, &v), c.known) << c.text;
    if (c.known) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Show, DiagState) {
  auto d = parseDiagState("ActiveState=failed\nSubState=failed\nResult=exit-code\nNRestarts=7\nExecMainStatus=203\n");
  EXPECT_EQ(d.ActiveState, "failed");
  EXPECT_EQ(d.SubState, "failed");
  EXPECT_EQ(d.Result, "exit-code");
  EXPECT_EQ(d.NRestarts, 7);
  EXPECT_EQ(d.ExecMainStatus, 203);
  auto bad = parseDiagState("ActiveState=active\nNRestarts=[not set]\nExecMainStatus=1x\n");
  EXPECT_EQ(bad.ActiveState, "active");
  EXPECT_EQ(bad.NRestarts, 0);
  EXPECT_EQ(bad.ExecMainStatus, 0);
  EXPECT_EQ(parseDiagState("ExecMainStatus=-9").ExecMainStatus, -9);
}

TEST(Show, CPUPercentOverTheInterval) {
  sampleShowProperties first{"active", 1, 1'000'000'000, true, 0, false};
  sampleShowProperties second = first;
  second.cpuNSec = 1'050'000'000;  // 50 ms of CPU time in 200 ms
  double pct = 0;
  ASSERT_TRUE(cpuPercentFromDelta(first, second, cpuSampleInterval, &pct));
  EXPECT_DOUBLE_EQ(pct, 25);
  second.cpuNSec = first.cpuNSec;
  ASSERT_TRUE(cpuPercentFromDelta(first, second, cpuSampleInterval, &pct));
  EXPECT_DOUBLE_EQ(pct, 0);
  // A restarted unit's counter starts again from zero.
  second.cpuNSec = 10;
  EXPECT_FALSE(cpuPercentFromDelta(first, second, cpuSampleInterval, &pct));
  second.cpuNSec = 2'000'000'000;
  second.cpuKnown = false;
  EXPECT_FALSE(cpuPercentFromDelta(first, second, cpuSampleInterval, &pct));
  EXPECT_FALSE(cpuPercentFromDelta(second, first, cpuSampleInterval, &pct));
}

}  // namespace
}  // namespace zun::systemd
