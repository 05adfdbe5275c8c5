/*
 * Checks hasBuildScript against package.json files written into a fresh folder. It answers true
 * only when the text parses as a JSON object whose scripts record, matched without regard to the
 * key's letter case, is an object holding the exact key "build" with a string or null value, and
 * every other script is text. Broken JSON, an empty file, a list, a number or a missing record all
 * give false.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../testutil.h"
#include "cliapp/app.h"
#include "cliapp/deploy_internal.h"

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
  // Each row gets its own temporary folder, so no manifest from an earlier row is left for the
  // next one to read.
  for (const auto& c : cases) {
    testutil::TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // hasBuildScript opens the file.
    std::ofstream(dir / "package.json") << c.json;
    // The row's name goes into the failure message, so a failing row is found by name rather than
    // by its place in the table.
    EXPECT_EQ(hasBuildScript(dir.path()), c.build) << c.name;
  }
}

}  // namespace
}  // namespace zun::cliapp
