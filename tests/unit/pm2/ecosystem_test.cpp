/*
 * Checks that WriteEcosystem turns a domain's service records into the pm2 app file
 * zun.config.json inside the domain folder. The first test writes the records by hand, narrows
 * PATH to a folder holding only a fake "python" and compares the full output text. The second test
 * covers the interpreter default when no Python is found. It also checks that a record that cannot
 * be read returns an error and leaves the earlier file untouched. Name and EcosystemPath are
 * checked as well.
 */
#include <gtest/gtest.h>

#include "../testutil.h"
#include "pm2/pm2.h"

namespace zun::pm2 {
namespace {

using testutil::readText;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeText;

TEST(Ecosystem, AppsForProcessServicesOnly) {
  TempDir dir;
  domainmodel::Store store(dir / "domains");
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  writeText(store.ServicesPath("com-example"), R"({"domain": "com-example", "services": [
    {"name": "web", "type": "static", "enabled": true},
    {"name": "site", "type": "php", "enabled": true},
    {"name": "off", "type": "node", "enabled": false, "port": 3009},
    {"name": "api", "type": "node", "enabled": true, "port": 3001,
     "env": {"NODE_ENV": "development", "PORT": "9", "A": "<&>"}},
    {"name": "worker", "type": "go", "enabled": true, "port": 0, "env": {"PORT": "4000"}},
    {"name": "py", "type": "python", "enabled": true, "port": 5000, "entryPoint": "main.py"}]})");
  // Only "python" on the search path.
  writeText(dir / "bin/python", "#!/bin/sh\n");
  // Without perm_options, permissions replaces the mode with owner rwx, which makes the fake
  // program runnable so the PATH lookup finds it.
  std::filesystem::permissions(dir / "bin/python", std::filesystem::perms::owner_all);
  // For the rest of the test, the interpreter search sees only dir/bin.
  ScopedEnv path("PATH", dir / "bin");
  ASSERT_FALSE(WriteEcosystem(store, "com-example"));
  // The trailing slash lets each expected cwd be written as svc plus the service name.
  std::string svc = dir / "domains/com-example/";
  EXPECT_EQ(readText(dir / "domains/com-example/zun.config.json"),
            "{\n"
            "  \"apps\": [\n"
            "    {\n"
            "      \"name\": \"zun_com-example_api\",\n"
            "      \"cwd\": \"" + svc + "api\",\n"
            "      \"script\": \"./app.js\",\n"
            "      \"instances\": 1,\n"
            "      \"exec_mode\": \"fork\",\n"
            "      \"autorestart\": true,\n"
            "      \"watch\": false,\n"
            "      \"env\": {\n"
            "        \"A\": \"\\u003c\\u0026\\u003e\",\n"
            "        \"NODE_ENV\": \"development\",\n"
            "        \"PORT\": \"3001\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"zun_com-example_worker\",\n"
            "      \"cwd\": \"" + svc + "worker\",\n"
            "      \"script\": \"./app\",\n"
            "      \"interpreter\": \"none\",\n"
            "      \"instances\": 1,\n"
            "      \"exec_mode\": \"fork\",\n"
            "      \"autorestart\": true,\n"
            "      \"watch\": false,\n"
            "      \"env\": {\n"
            "        \"PORT\": \"4000\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"zun_com-example_py\",\n"
            "      \"cwd\": \"" + svc + "py\",\n"
            "      \"script\": \"./main.py\",\n"
            "      \"interpreter\": \"python\",\n"
            "      \"instances\": 1,\n"
            "      \"exec_mode\": \"fork\",\n"
            "      \"autorestart\": true,\n"
            "      \"watch\": false,\n"
            "      \"env\": {\n"
            "        \"PORT\": \"5000\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// dir/empty is never created, so PATH names a missing folder and neither python nor python3 can be
// found. The interpreter then falls back to "python3".
TEST(Ecosystem, NoPythonFoundDefaultsToPython3AndLoadErrorsKeepTheFile) {
  TempDir dir;
  domainmodel::Store store(dir / "domains");
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  ASSERT_FALSE(store.AddService("com-example", "py", "", 5000, "python", ""));
  ScopedEnv path("PATH", dir / "empty");
  ASSERT_FALSE(WriteEcosystem(store, "com-example"));
  std::string written = readText(dir / "domains/com-example/zun.config.json");
  EXPECT_NE(written.find("\"interpreter\": \"python3\""), std::string::npos);
  // Once the record is not valid JSON, WriteEcosystem returns an error that tests true. The file
  // from the previous call stays byte for byte the same.
  writeText(store.ServicesPath("com-example"), "{broken");
  EXPECT_TRUE(WriteEcosystem(store, "com-example"));
  EXPECT_EQ(readText(dir / "domains/com-example/zun.config.json"), written);
  // The process name joins "zun", the domain and the service with underscores.
  EXPECT_EQ(Name("com-example", "api"), "zun_com-example_api");
  EXPECT_EQ(EcosystemPath("/w/domains/d"), "/w/domains/d/zun.config.json");
}

}  // namespace
}  // namespace zun::pm2
