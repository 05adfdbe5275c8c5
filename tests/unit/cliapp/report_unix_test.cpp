// The program path of the version report and the document-root rule
// with unix paths.
#include <gtest/gtest.h>

#include "cliapp/app.h"
#include "cliapp/version_internal.h"

namespace zun::cliapp {
namespace {

TEST(VersionReport, ProgramPathIsAbsolute) {
  EXPECT_EQ(absoluteProgramPath("/usr/bin/zun", "/home/x"), "/usr/bin/zun");
  EXPECT_EQ(absoluteProgramPath("./zun", "/home/x"), "/home/x/zun");
  EXPECT_EQ(absoluteProgramPath("bin/zun", "/home/x"), "/home/x/bin/zun");
  EXPECT_EQ(absoluteProgramPath("", "/home/x"), "");
}

TEST(Doctor, DocumentRootRule) {
  domainmodel::Service svc;
  EXPECT_EQ(resolveDocroot("/z/d/web", svc), "/z/d/web/public");
  svc.PublicPath = "dist/../out";
  EXPECT_EQ(resolveDocroot("/z/d/web", svc), "/z/d/web/out");
  svc.DocumentRoot = "/srv/site";
  EXPECT_EQ(resolveDocroot("/z/d/web", svc), "/srv/site");
}

}  // namespace
}  // namespace zun::cliapp
