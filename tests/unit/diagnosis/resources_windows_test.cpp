// Resource sampling on Windows: pm2's own figures are taken, the host and
// process figures are not measured, so the host row has no figures.
#include <gtest/gtest.h>

#include "resources_support.h"

namespace zun::diagnosis {
namespace {

TEST(Resources, NoHostFiguresOnWindows) {
  Fixture f;
  PM2Table table;
  pm2::ProcessInfo up;
  up.Status = "online";
  up.CPUPercent = 12.5;
  up.MemoryBytes = 40 * MiB;
  table["zun_d_up"] = up;
  std::vector<domainmodel::ServiceRef> refs = {ref("d", "up", "node"), ref("d", "shop", "php", "8.2")};
  // Even with a reading from a start long before, no host window opens.
  HostCPUSample start = readHostCPU();
  start.at -= std::chrono::milliseconds(500);
  auto got = collectResources(refs, &table, &start);
  EXPECT_FALSE(got.host.cpuKnown);
  EXPECT_FALSE(got.host.memKnown);
  EXPECT_EQ(got.host.cores, 0);
  ASSERT_EQ(got.usage.size(), 1u);
  EXPECT_DOUBLE_EQ(got.usage.at("d/up").cpuPct, 12.5);
  EXPECT_EQ(got.usage.at("d/up").memBytes, 40 * MiB);

  renderResourcesSection(&f.out, got.host, got.usage, refs);
  EXPECT_EQ(f.out.str(),
            "\n"
            "Resources\n"
            "---------------------------------\n"
            "  Host    -                     -\n"
            "  d/up    cpu 12.5%             mem 40.0M\n"
            "  d/shop  -                     -\n");
}

}  // namespace
}  // namespace zun::diagnosis
