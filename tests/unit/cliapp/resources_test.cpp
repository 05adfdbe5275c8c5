// Resource figures: the memory text, the /proc parsers, the host CPU window
// and the Resources table.
#include <gtest/gtest.h>

#include "resources_support.h"

namespace zun::cliapp {
namespace {

using std::chrono::milliseconds;

TEST(Resources, FormatMemBytes) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0.0M"},
      {512 * MiB, "512.0M"},
      {GiB - 1, "1024.0M"},  // still below 1 GiB: mebibytes, rounded
      {GiB, "1.0G"},
      {GiB + GiB / 2, "1.5G"},
      {37 * MiB + MiB / 4, "37.2M"},
      {16 * GiB, "16.0G"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatMemBytes(bytes), want) << bytes;
}

TEST(Resources, HostCPUTimes) {
  uint64_t busy = 0, total = 0;
  // user nice system idle iowait irq softirq steal guest guest_nice
  ASSERT_TRUE(parseHostCPUTimes("cpu  100 5 50 800 20 3 2 0 40 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\n", &busy, &total));
  EXPECT_EQ(total, 980u);  // guest is part of user already
  EXPECT_EQ(busy, 160u);
  ASSERT_TRUE(parseHostCPUTimes("cpu 10 0 10 80\n", &busy, &total));  // an old kernel's four fields
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(busy, 20u);
  for (std::string_view bad : {"", "cpu0 1 2 3 4 5\n", "cpu 1 2 x 4 5\n", "cpu 1 2\n"}) {
    EXPECT_FALSE(parseHostCPUTimes(bad, &busy, &total)) << bad;
  }
}

TEST(Resources, MemoryAndProcessTexts) {
  int64_t total = 0, available = 0;
  ASSERT_TRUE(parseMeminfo("MemTotal:       16303252 kB\nMemFree:  100 kB\nMemAvailable:    8151626 kB\n", &total,
                           &available));
  EXPECT_EQ(total, int64_t{16303252} * 1024);
  EXPECT_EQ(available, int64_t{8151626} * 1024);
  EXPECT_FALSE(parseMeminfo("MemTotal: 100 kB\nMemFree: 50 kB\n", &total, &available));  // no MemAvailable
  EXPECT_FALSE(parseMeminfo("MemTotalX: 1 kB\nMemAvailable: 1 kB\n", &total, &available));

  uint64_t ticks = 0;
  // The command name holds blanks and a ")": fields count from the last one.
  ASSERT_TRUE(parseProcessCPUTicks("42 (php-fpm: pool a) b) S 1 42 42 0 -1 4194624 100 0 0 0 "
                                   "250 75 0 0 20 0 1 0 1000 100000 200\n",
                                   &ticks));
  EXPECT_EQ(ticks, 325u);
  EXPECT_FALSE(parseProcessCPUTicks("42 (x) S 1 2 3\n", &ticks));
  EXPECT_FALSE(parseProcessCPUTicks("no parenthesis", &ticks));

  int64_t rss = 0;
  ASSERT_TRUE(parseVmRSS("Name:\tphp-fpm8.2\nVmHWM:\t  20000 kB\nVmRSS:\t   12345 kB\nRssAnon: 1 kB\n", &rss));
  EXPECT_EQ(rss, int64_t{12345} * 1024);
  EXPECT_FALSE(parseVmRSS("Name:\tkthreadd\nState:\tS (sleeping)\n", &rss));  // kernel threads have none
}

TEST(Resources, HostCPUWindow) {
  auto t0 = std::chrono::steady_clock::now();
  hostCPUSample first{true, 1000, 10000, t0};
  struct Case {
    hostCPUSample second;
    bool known;
    double pct;
  };
  const std::vector<Case> cases = {
      {{true, 1250, 11000, t0 + milliseconds(300)}, true, 25},
      {{true, 1250, 11000, t0 + milliseconds(100)}, true, 25},
      {{true, 1250, 11000, t0 + milliseconds(99)}, false, 0},   // too close together
      {{true, 1000, 10000, t0 + milliseconds(300)}, false, 0},  // counters did not move
      {{true, 900, 11000, t0 + milliseconds(300)}, false, 0},   // busy went back
      {{false, 1250, 11000, t0 + milliseconds(300)}, false, 0},
  };
  for (const auto& c : cases) {
    double pct = -1;
    EXPECT_EQ(hostCPUPercent(first, c.second, &pct), c.known) << c.second.busy << " " << c.second.total;
    if (c.known) {
      EXPECT_DOUBLE_EQ(pct, c.pct);
    }
  }
  double pct = -1;
  EXPECT_FALSE(hostCPUPercent({false, 0, 0, t0}, {true, 10, 100, t0 + milliseconds(300)}, &pct));
}

TEST(Resources, TableRowsAndColumns) {
  Fixture f;
  hostUsage host{true, 37.4, 8, true, 16 * GiB, 4 * GiB};
  usageMap usage = {
      {"com-example/api", {true, 2.31, true, 64 * MiB}},
      {"com-example/cpu-only", {true, 0.5, false, 0}},
  };
  std::vector<domainmodel::ServiceRef> refs = {ref("com-example", "api", "node"),
                                               ref("com-example", "cpu-only", "node"),
                                               ref("com-example", "stopped", "node")};
  f.app.renderResourcesSection(host, usage, refs);
  EXPECT_EQ(f.out.str(),
            "\n"
            "Resources\n"
            "---------------------------------\n"
            "  Host                  CPU 37% (8 cores)     Mem 4.0G / 16.0G (25%)\n"
            "  com-example/api       cpu 2.3%              mem 64.0M (0.4%)\n"
            "  com-example/cpu-only  cpu 0.5%              -\n"
            "  com-example/stopped   -                     -\n");
}

TEST(Resources, TableWithoutHostFigures) {
  Fixture f;
  std::vector<domainmodel::ServiceRef> refs = {ref("a", "b", "node")};
  // Nothing measured at all: no section.
  f.app.renderResourcesSection({}, {}, refs);
  EXPECT_EQ(f.out.str(), "");
  // A service figure alone: host cells "-", no share of the host's memory;
  // the first column is at least four wide.
  f.app.renderResourcesSection({}, {{"a/b", {false, 0, true, 3 * GiB}}}, refs);
  EXPECT_EQ(f.out.str(),
            "\n"
            "Resources\n"
            "---------------------------------\n"
            "  Host  -                     -\n"
            "  a/b   -                     mem 3.0G\n");
}

}  // namespace
}  // namespace zun::cliapp
