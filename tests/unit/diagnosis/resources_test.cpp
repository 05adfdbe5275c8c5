// Resource figures: the memory text, the host CPU window and the Resources
// table.
#include <gtest/gtest.h>

#include "resources_support.h"

namespace zun::diagnosis {
namespace {

using std::chrono::milliseconds;

TEST(Resources, FormatMemBytes) {
  // Below one GiB the value is shown in mebibytes with one decimal, and from one GiB up in
  // gibibytes. GiB-1 bytes is just under 1024 MiB and rounds to 1024.0M rather than switching
  // unit; 37.25 MiB shows as 37.2M.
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

TEST(Resources, HostCPUWindow) {
  auto t0 = std::chrono::steady_clock::now();
  // The fields are ok, busy, total and the sample time; this is the start of every window below.
  HostCPUSample first{true, 1000, 10000, t0};
  struct Case {
    HostCPUSample second;
    bool known;
    double pct;
  };
  // The percent is the busy change over the total change: (1250-1000)/(11000-10000) = 25%. The
  // result is unknown when the gap is under 100 ms, the counters did not move, busy went back, or
  // either sample is not ok.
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
    // pct starts at -1, so a known result is seen to have written it.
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
  // Host: CPU known at 37.4% (shown as 37%), 8 cores, memory known with 16 GiB total and 4 GiB
  // used, which gives 25%. The api's 64 MiB of 16 GiB shows as 0.4%.
  hostUsage host{true, 37.4, 8, true, 16 * GiB, 4 * GiB};
  UsageMap usage = {
      {"com-example/api", {true, 2.31, true, 64 * MiB}},
      {"com-example/cpu-only", {true, 0.5, false, 0}},
  };
  std::vector<domainmodel::ServiceRef> refs = {ref("com-example", "api", "node"),
                                               ref("com-example", "cpu-only", "node"),
                                               ref("com-example", "stopped", "node")};
  // A target missing from usage shows "-" in both cells, and a missing memory figure shows one
  // "-". The first column is padded to the longest target.
  renderResourcesSection(&f.out, host, usage, refs);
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
  renderResourcesSection(&f.out, {}, {}, refs);
  EXPECT_EQ(f.out.str(), "");
  // A service figure alone: host cells "-", no share of the host's memory;
  // the first column is at least four wide.
  renderResourcesSection(&f.out, {}, {{"a/b", {false, 0, true, 3 * GiB}}}, refs);
  // The second render appends to the same writer, which is still empty because the first wrote
  // nothing.
  EXPECT_EQ(f.out.str(),
            "\n"
            "Resources\n"
            "---------------------------------\n"
            "  Host  -                     -\n"
            "  a/b   -                     mem 3.0G\n");
}

}  // namespace
}  // namespace zun::diagnosis
