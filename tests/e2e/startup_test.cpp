// What every command pays before it starts: the program needs no shared
// library but the C library, and it starts, reads its workspace and prints
// its reports with libcrypto and libcurl unloadable (replaced by empty files
// in this test's mount namespace): those load only when a command uses them.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "webserver_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Startup, NeedsOnlyTheCLibrary) {
  auto dyn = Sh("readelf -d '" + Program("zun") + "'");
  ASSERT_EQ(dyn.status, 0) << dyn.err;
  std::vector<std::string> needed;
  std::istringstream lines(dyn.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    size_t open = line.find('['), close = line.rfind(']');
    ASSERT_NE(open, std::string::npos) << line;
    needed.push_back(line.substr(open + 1, close - open - 1));
  }
  ASSERT_FALSE(needed.empty()) << dyn.out;
  for (const auto& lib : needed) {
    EXPECT_TRUE(lib == "libc.so.6" || lib.starts_with("ld-linux")) << "loaded at every start: " << lib;
  }
}

TEST(Startup, RunsWithoutLibcryptoAndLibcurl) {
  if (!InOwnNamespaces()) GTEST_SKIP() << "needs the namespaces of netns-run.sh";
  int hidden = 0;
  for (const char* soname : {"libcrypto.so.3", "libcurl.so.4"}) {
    auto where = Sh(std::string("ldconfig -p | awk '$1 == \"") + soname + "\" {print $NF}'");
    std::istringstream paths(where.out);
    for (std::string path; std::getline(paths, path);) {
      if (path.empty() || !fs::exists(path)) continue;
      auto r = Sh("mount --bind /dev/null '" + path + "'");
      ASSERT_EQ(r.status, 0) << r.err;
      ++hidden;
    }
  }
  ASSERT_GT(hidden, 0) << "neither library is installed: nothing to hide";

  Sandbox sb;
  auto help = sb.Zun({"help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.err.starts_with("ZUN Host v1.0.2\n\nUsage:\n")) << help.err;
  auto version = sb.Zun({"version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("ZUN Host\n--------\n")) << version.out;

  sb.InitWorkspace();
  auto path = sb.Zun({"path", "."});
  EXPECT_EQ(path.status, 0) << path.err;
  EXPECT_EQ(path.out, sb.zunHome + "\n");
  EXPECT_EQ(path.err, "");
}

}  // namespace
}  // namespace zun::e2e
