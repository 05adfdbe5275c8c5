// The Windows side of the reports' platform forms: no permission bits,
// links, install.sh, distribution or disk figures; a go entry may stand as
// "<name>.exe".
#include <gtest/gtest.h>

#include "../testutil.h"
#include "diagnosis/engine.h"
#include "cliapp/report_platform.h"

namespace zun::cliapp {
namespace {

TEST(PlatformForms, WindowsHasNoneOfTheUnixFacilities) {
  EXPECT_FALSE(kUnixPermissions);
  EXPECT_FALSE(kLinkedHostFiles);
  EXPECT_FALSE(kSelfUpgrade);
  EXPECT_EQ(readDistro(), (std::pair<std::string, bool>{"", false}));
}

TEST(PlatformForms, GoEntryMayStandWithTheProgramExtension) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"app", {"app", "app.exe"}},
      {"bin\\server", {"bin\\server", "bin\\server.exe"}},
      {"bin/server", {"bin/server", "bin/server.exe"}},
      {"app.exe", {"app.exe"}},
      {"app.", {"app."}},
      {"v1.2\\app", {"v1.2\\app", "v1.2\\app.exe"}},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(programEntryNames(entry), want) << entry;
}

TEST(PlatformForms, NoDiskFigures) {
  testutil::TempDir dir;
  auto st = statFS(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "statfs " + dir.path() + ": disk usage is not read on Windows");
  EXPECT_FALSE(diskUsagePercent(dir.path()));
  EXPECT_FALSE(diskUsageBytes(dir.path()));
}

}  // namespace
}  // namespace zun::cliapp
