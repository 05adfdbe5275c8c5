// The program path of the version report with unix paths.
#include <gtest/gtest.h>

#include "cliapp/app.h"

namespace zun::cliapp {
namespace {

TEST(VersionReport, ProgramPathIsAbsolute) {
  EXPECT_EQ(absoluteProgramPath("/usr/bin/zun", "/home/x"), "/usr/bin/zun");
  EXPECT_EQ(absoluteProgramPath("./zun", "/home/x"), "/home/x/zun");
  EXPECT_EQ(absoluteProgramPath("bin/zun", "/home/x"), "/home/x/bin/zun");
  EXPECT_EQ(absoluteProgramPath("", "/home/x"), "");
}

}  // namespace
}  // namespace zun::cliapp
