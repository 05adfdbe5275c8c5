#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../testutil.h"
#include "cliapp/app.h"

namespace zun::cliapp {
namespace {

namespace fs = std::filesystem;

TEST(HasBuildScript, ReadsTheScriptsRecord) {
  struct Case {
    std::string name;
    std::string json;  // written as package.json
    bool build;
  } cases[] = {
      {"build", R"({"name": "a", "scripts": {"start": "node app.js", "build": "node build.js"}})", true},
      {"empty build", R"({"scripts": {"build": ""}})", true},
      {"null build", R"({"scripts": {"build": null}})", true},
      {"key letter case of the record", R"({"Scripts": {"build": "x"}})", true},
      {"no build", R"({"scripts": {"start": "node app.js"}})", false},
      {"Build is another key", R"({"scripts": {"Build": "x"}})", false},
      {"no scripts", R"({"name": "a"})", false},
      {"scripts null", R"({"scripts": null})", false},
      {"scripts a list", R"({"scripts": ["build"]})", false},
      {"a script that is no text", R"({"scripts": {"build": "x", "lint": {"cmd": "eslint"}}})", false},
      {"a number", R"({"scripts": {"build": 1}})", false},
      {"not an object", R"(["scripts"])", false},
      {"not JSON", R"({"scripts": {"build": "x")", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::ofstream(dir / "package.json") << c.json;
    EXPECT_EQ(hasBuildScript(dir.path()), c.build) << c.name;
  }
}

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
