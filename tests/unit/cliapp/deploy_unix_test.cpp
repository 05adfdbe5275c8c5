// The build-script check on what unix file systems can hold besides plain
// files: links to devices and named pipes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/deploy_internal.h"

namespace zun::cliapp {
namespace {

namespace fs = std::filesystem;

// What is not a regular file of a sane size is never read whole: no file, a
// folder, a link to an endless device, a pipe nobody writes to, and a file
// past the limit.
TEST(HasBuildScript, ReadsOnlyABoundedRegularFile) {
  testutil::TempDir missing;
  EXPECT_FALSE(hasBuildScript(missing.path()));

  testutil::TempDir folder;
  fs::create_directory(folder / "package.json");
  EXPECT_FALSE(hasBuildScript(folder.path()));

  testutil::TempDir zero;
  fs::create_symlink("/dev/zero", zero / "package.json");
  EXPECT_FALSE(hasBuildScript(zero.path()));

  testutil::TempDir fifo;
  ASSERT_EQ(mkfifo((fifo / "package.json").c_str(), 0600), 0);
  EXPECT_FALSE(hasBuildScript(fifo.path()));

  testutil::TempDir big;
  std::string padding(5 << 20, ' ');
  std::ofstream(big / "package.json") << R"({"scripts": {"build": "x"}})" << padding;
  EXPECT_FALSE(hasBuildScript(big.path()));

  // A link to a regular manifest is read like the manifest.
  testutil::TempDir linked;
  std::ofstream(linked / "real.json") << R"({"scripts": {"build": "x"}})";
  fs::create_symlink("real.json", linked / "package.json");
  EXPECT_TRUE(hasBuildScript(linked.path()));
}

}  // namespace
}  // namespace zun::cliapp
