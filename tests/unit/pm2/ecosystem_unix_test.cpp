/*
 * Runs the ecosystem checks against golden files kept next to this source. It also verifies that
 * the written file is readable by its owner alone. A domain with no process services gets an empty
 * app list, and its folder is made even without records. A table fixes which Python interpreter is
 * chosen from the search path. A failed load returns an error naming the records file and domain,
 * and leaves the earlier file as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../testutil.h"
#include "pm2/pm2.h"
#include "strfmt/strfmt.h"

namespace zun::pm2 {
namespace {

using testutil::readText;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeText;

// The golden folder is located through __FILE__, so the source tree must be present when the tests
// run. The {{DOMAINS}} marker is replaced by this run's temporary domains folder, because the
// expected cwd paths are absolute.
std::string golden(const std::string& name, const std::string& domainsDir) {
  std::string dir = std::filesystem::path(__FILE__).parent_path() / "golden";
  return strfmt::ReplaceAll(readText(dir + "/" + name), "{{DOMAINS}}", domainsDir);
}

// Writes a shebang-only script whose mode is set to owner rwx alone, enough for a PATH lookup to
// treat it as a program.
void fakeProgram(const std::string& path) {
  writeText(path, "#!/bin/sh\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(Ecosystem, AppsForProcessServicesOnly) {
  TempDir dir;
  domainmodel::Store store(dir / "domains");
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  // Static, php and disabled services stay out; the record's NODE_ENV wins,
  // the service's port replaces a recorded PORT, a port of 0 keeps it.
  writeText(store.ServicesPath("com-example"), R"({"domain": "com-example", "services": [
    {"name": "site", "type": "static", "enabled": true},
    {"name": "php", "type": "php", "enabled": true},
    {"name": "off", "type": "node", "enabled": false, "port": 3009},
    {"name": "api", "type": "node", "enabled": true, "port": 3001,
     "env": {"Z_LAST": "z", "NODE_ENV": "development", "PORT": "9", "A": "<&>"}},
    {"name": "web", "type": "node", "enabled": true, "entryPoint": "server.js"},
    {"name": "worker", "type": "go", "enabled": true, "port": 0, "env": {"PORT": "4000"}},
    {"name": "py", "type": "python", "enabled": true, "port": 5000, "entryPoint": "main.py"}]})");
  fakeProgram(dir / "bin/python");  // only "python" on the search path
  ScopedEnv path("PATH", dir / "bin");
  // Writing succeeds, and the text must match mixed.json after the domains path is filled in.
  ASSERT_FALSE(WriteEcosystem(store, "com-example"));
  std::string file = dir / "domains/com-example/zun.config.json";
  EXPECT_EQ(readText(file), golden("mixed.json", dir / "domains"));
  // It carries the services' environment: the owner's alone.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits but keeps the setuid, setgid and sticky bits, so exactly
  // 0600 is required.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Ecosystem, NoProcessServicesGiveAnEmptyList) {
  TempDir dir;
  domainmodel::Store store(dir / "domains");
  // A domain without records or folder yet: the folder is made.
  ASSERT_FALSE(WriteEcosystem(store, "org-new"));
  EXPECT_EQ(readText(dir / "domains/org-new/zun.config.json"), golden("empty.json", dir / "domains"));
  ASSERT_FALSE(store.AddService("org-new", "site", "", 0, "static", ""));
  ASSERT_FALSE(store.AddService("org-new", "shop", "", 0, "php", ""));
  // Adding only static and php services leaves the output identical to empty.json.
  ASSERT_FALSE(WriteEcosystem(store, "org-new"));
  EXPECT_EQ(readText(dir / "domains/org-new/zun.config.json"), golden("empty.json", dir / "domains"));
}

// Each case lists the programs placed on PATH and the interpreter expected. python3 alone gives
// python3; python alone gives python. When both are present, python3 is chosen. With neither, the
// default is python3.
TEST(Ecosystem, PythonInterpreterFromTheSearchPath) {
  struct Case {
    std::vector<std::string> programs;
    std::string interpreter;
  };
  for (const auto& c : std::vector<Case>{{{"python3"}, "python3"},
                                         {{"python"}, "python"},
                                         {{"python", "python3"}, "python3"},
                                         {{}, "python3"}}) {
    TempDir dir;
    // The folder is created even when the case puts no program in it, so PATH names an existing
    // but empty folder.
    std::filesystem::create_directories(dir / "bin");
    for (const auto& p : c.programs) fakeProgram(dir / ("bin/" + p));
    ScopedEnv path("PATH", dir / "bin");
    domainmodel::Store store(dir / "domains");
    // The service is given an empty entry point. The expected script "./app.py" is therefore the
    // python default, and AddService works without a prior MakeDomainFiles.
    ASSERT_FALSE(store.AddService("com-example", "py", "", 5000, "python", ""));
    ASSERT_FALSE(WriteEcosystem(store, "com-example"));
    // The search needs the interpreter line directly after the script line, with the six-space
    // indent of the golden layout.
    EXPECT_NE(readText(dir / "domains/com-example/zun.config.json")
                  .find("\"script\": \"./app.py\",\n      \"interpreter\": \"" + c.interpreter + "\""),
              std::string::npos)
        << c.interpreter;
  }
}

TEST(Ecosystem, LoadErrorsKeepTheFile) {
  TempDir dir;
  domainmodel::Store store(dir / "domains");
  ASSERT_FALSE(store.AddService("com-example", "api", "", 3000, "node", ""));
  ASSERT_FALSE(WriteEcosystem(store, "com-example"));
  std::string written = readText(dir / "domains/com-example/zun.config.json");
  writeText(store.ServicesPath("com-example"), "{broken");
  auto err = WriteEcosystem(store, "com-example");
  ASSERT_TRUE(err);
  // The message starts with the records file and domain, followed by the parse cause.
  EXPECT_TRUE(err.Message().starts_with("services.config.json for domain com-example: ")) << err.Message();
  EXPECT_EQ(readText(dir / "domains/com-example/zun.config.json"), written);
  EXPECT_EQ(Name("com-example", "api"), "zun_com-example_api");
  EXPECT_EQ(EcosystemPath("/w/domains/d"), "/w/domains/d/zun.config.json");
}

}  // namespace
}  // namespace zun::pm2
