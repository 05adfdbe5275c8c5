// version and env through the binary: the text and JSON forms of version
// (key order, a missing workspace, the program's own path), and the env
// listing with the programs and folders of the run's configuration. Each
// test runs in its own mount namespace (netns-run.sh) so that empty folders
// can stand over the machine's PHP-FPM trees and sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "jsonio/jsonio.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What the machine's os-release calls itself, read the shell's way.
std::string prettyName() {
  return Sh(". /etc/os-release && printf %s \"$PRETTY_NAME\"").out;
}

std::string machineWord() {
  std::string m = Sh("uname -m").out;
  m = m.substr(0, m.find('\n'));
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

TEST(Version, TextAndJSONWithoutAWorkspace) {
  Sandbox sb;
  std::string bin = fs::canonical(Program("zun")).string();
  for (const char* word : {"version", "-v", "--version"}) {
    auto r = sb.Zun({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.err, "");
    std::regex form(
        "ZUN Host\n--------\nVersion  : 1\\.0\\.2\nRelease  : v1\\.0\\.2-b[0-9]+\n"
        "Commit   : ([0-9a-f]{7}(-dirty)? \\([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\\)|unknown)\n"
        "OS       : Linux\nDistro   : ([^\n]*)\nBuild    : linux/" + machineWord() + "\nBin      : ([^\n]*)\n"
        "  ✗ Workspace not initialized \\(run: zun setup\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, form)) << r.out;
    EXPECT_EQ(m[3].str(), prettyName());
    EXPECT_EQ(m[4].str(), bin);
  }

  auto j = sb.Zun({"version", "--json"});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.err, "");
  auto doc = jsonio::Parse(j.out);
  ASSERT_TRUE(doc.has_value()) << j.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "product", "version", "release", "commit", "os", "distro",
                                            "build", "bin", "workspace_initialized"}));
  EXPECT_EQ((*doc)["schema"], 1);
  EXPECT_EQ((*doc)["product"], "ZUN Host");
  EXPECT_EQ((*doc)["distro"], prettyName());
  EXPECT_EQ((*doc)["bin"], bin);
  EXPECT_EQ((*doc)["workspace_initialized"], false);
  EXPECT_TRUE(j.out.ends_with("}\n"));

  // The commit text is the one of the tree this program was built from.
  std::string text = sb.Zun({"version"}).out;
  EXPECT_NE(text.find("Commit   : " + (*doc)["commit"].get<std::string>() + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(sb.zunHome)) << "version neither makes nor locks a workspace";
}

// An initialised workspace gives the "ok" check; started as ./zun from its
// own folder, the program's path is still absolute.
TEST(Version, InitialisedWorkspaceAndRelativeProgramPath) {
  Sandbox sb;
  sb.InitWorkspace();
  auto r = sb.Zun({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("  ✓ Workspace initialized\n")) << r.out;

  fs::path staged = fs::canonical(Program("zun"));
  auto rel = Sh("cd '" + staged.parent_path().string() + "' && env -i ZUN_HOME='" + sb.zunHome +
                "' ZUN_CONFIG_FILE='" + sb.configFile + "' HOME='" + sb.home + "' ./" +
                staged.filename().string() + " version --json");
  ASSERT_EQ(rel.status, 0) << rel.err;
  auto doc = jsonio::Parse(rel.out);
  ASSERT_TRUE(doc.has_value()) << rel.out;
  EXPECT_EQ((*doc)["bin"], staged.string());
  EXPECT_EQ((*doc)["workspace_initialized"], true);
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs the namespaces of netns-run.sh";
    // No PHP-FPM tree or well-known socket of the machine counts here.
    for (const char* dir : {"/etc/php", "/run/php", "/var/run/php"}) {
      if (fs::is_directory(dir) && !fs::is_symlink(dir)) Sh(std::string("mount -t tmpfs tmpfs ") + dir);
    }
    sb = std::make_unique<Sandbox>();
    sb->InitWorkspace();
    bin = sb->Path("bin");
    sb->Mkdir(bin);
    WriteScript(bin + "/nginx", "#!/bin/sh\necho 'nginx version: nginx/0.0.1' >&2\n");
    WriteScript(bin + "/apachectl", "#!/bin/sh\necho 'Server version: Apache/0.0.1'\n");
    // Only a MariaDB client: the names on the search path win over the
    // machine's fixed install paths.
    fs::create_symlink(fs::canonical("/usr/bin/mariadb"), bin + "/mariadb");
    sb->env["PATH"] = bin;
    sb->env["ZUN_ENV"] = "staging";
  }
  std::unique_ptr<Sandbox> sb;
  std::string bin;
};

TEST_F(EnvTest, ListingMatchesGolden) {
  sb->Write(sb->configFile, "host_provider=apache\nnginx_bin=" + bin + "/nginx\napache_bin=" + bin +
                                "/apachectl\nNGINX_SITES_AVAILABLE=" + sb->Path("nginx/available") +
                                "\nNGINX_SITES_ENABLED=" + sb->Path("nginx/enabled") + "\nNGINX_LOG_DIR=" +
                                sb->Path("nginx/logs") + "\nAPACHE_SITES_AVAILABLE=" + sb->Path("apache/available") +
                                "\nAPACHE_LOG_DIR=" + sb->Path("apache/logs") + "\nPHP_FPM_ENDPOINT=127.0.0.1:9000\n");
  auto r = sb->Zun({"env"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string want = ReadFile(SourcePath("golden/report/env.txt"));
  want = replaceAll(want, "@CONFIG@", sb->configFile);
  want = replaceAll(want, "@HOME@", sb->zunHome);
  want = replaceAll(want, "@ROOT@", sb->root);
  EXPECT_EQ(r.out, want);
}

// Without configured programs, endpoint or database programs on the search
// path: the "not found" and fallback lines.
TEST_F(EnvTest, FallbackLines) {
  fs::remove(bin + "/mariadb");
  sb->Write(sb->configFile, "nginx_bin=" + bin + "/nginx\n");
  auto r = sb->Zun({"env"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HOST_PROVIDER      : nginx\nNGINX_BIN          : " + bin + "/nginx\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("PHP_FPM_ENDPOINT   : not configured\n"
                       "PHP_FPM_VERSIONS   : none detected (per-service pools unavailable, using PHP_FPM_ENDPOINT)\n"),
            std::string::npos)
      << r.out;
  // The engine line names whatever the machine's fixed paths hold; the
  // client line agrees with it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("DB_ENGINE          : ([^\n]*)\nDB_CLIENT_BIN      : ([^\n]*)\n$")));
  EXPECT_EQ(m[1].str() == "Unknown", m[2].str() == "not found") << r.out;
}

// env passes the initialised-workspace gate.
TEST(Env, NeedsAnInitialisedWorkspace) {
  Sandbox sb;
  auto r = sb.Zun({"env"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: workspace not initialized.\nRun `zun setup` first, then re-run this command.\n");
}

}  // namespace
}  // namespace zun::e2e
