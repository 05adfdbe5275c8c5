// The Windows side of the reports' platform forms: no permission bits,
// links, install.sh or distribution; a go entry may stand as "<name>.exe".
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zun::cliapp
