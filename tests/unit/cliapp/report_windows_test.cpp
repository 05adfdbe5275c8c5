// The program path of the version report with Windows paths: the system
// names the program with a volume, which is already absolute.
#include <gtest/gtest.h>

#include "cliapp/app.h"
#include "cliapp/version_internal.h"

namespace zun::cliapp {
namespace {

TEST(VersionReport, ProgramPathIsAbsolute) {
  EXPECT_EQ(absoluteProgramPath("C:\\Program Files\\zun\\zun.exe", "D:\\work"), "C:\\Program Files\\zun\\zun.exe");
  EXPECT_EQ(absoluteProgramPath("\\\\server\\share\\zun.exe", "D:\\work"), "\\\\server\\share\\zun.exe");
  EXPECT_EQ(absoluteProgramPath("./zun.exe", "D:\\work"), "D:\\work\\zun.exe");
  EXPECT_EQ(absoluteProgramPath("bin\\zun.exe", "D:\\work"), "D:\\work\\bin\\zun.exe");
  EXPECT_EQ(absoluteProgramPath("", "D:\\work"), "");
}

}  // namespace
}  // namespace zun::cliapp
