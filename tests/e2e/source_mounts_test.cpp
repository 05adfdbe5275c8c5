// Source archives and clones on a file system that runs full: small tmpfs
// mounts in the test's own mount namespace (netns-run.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "source_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

std::string randomBytes(size_t n) {
  std::mt19937 gen(11);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A tmpfs of the given size over dir for the test's lifetime.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    auto r = Sh("mount -t tmpfs -o size=" + size + " tmpfs '" + dir + "'");
    mounted_ = r.status == 0;
    EXPECT_TRUE(mounted_) << r.err;
  }
  ~Tmpfs() {
    if (mounted_) Sh("umount '" + dir_ + "'");
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class Mounts : public SourceTest {
 protected:
  void SetUp() override {
    // The namespaces of netns-run.sh make this process their first one.
    if (getpid() != 1) GTEST_SKIP() << "needs the private mount namespace of netns-run.sh";
    SourceTest::SetUp();
  }
};

TEST_F(Mounts, FullDiskFailsTheBackupAndLeavesTheTree) {
  std::string big = randomBytes(1 << 20);
  writeFiles(app, {{"index.html", "hello\n"}, {"big.bin", big}});
  Tmpfs full(sourceDir, "256k");
  auto r = sb.Zun({"source", "backup", "com-example/app"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("ERROR: write " + sourceDir + "/com-example_app_")) << r.err;
  EXPECT_TRUE(r.err.ends_with(".zip.partial: no space left on device\n")) << r.err;
  // What was written stays, named as the partial file it is.
  auto left = archives();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".zip.partial")) << left[0];
  EXPECT_EQ(sb.Read(app + "/index.html"), "hello\n");
  EXPECT_EQ(sb.Read(app + "/big.bin"), big);
}

// The new tree does not fit where the old one was: the copy fails, the old
// tree is put back whole, and the clone waits in the temporary folder.
TEST_F(Mounts, FailedMoveRestoresTheOldTree) {
  makeOrigin(sb.Path("origin.git"), {{"index.html", "new\n"}, {"big.bin", randomBytes(4 << 20)}});
  // The workspace moves onto a small tmpfs; the temporary folder stays on
  // the disk, so the new tree has to be copied across.
  fs::remove_all(sb.zunHome);
  Tmpfs small(sb.zunHome, "2m");
  sb.InitWorkspace();
  ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
  writeFiles(app, {{"index.html", "old\n"}, {".env", "OLD=1\n"}});

  auto r = sb.Zun({"source", "clone", "com-example/app", sb.Path("origin.git")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: write " + app + "/"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(": no space left on device\n")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb.Read(app + "/index.html"), "old\n");
  EXPECT_EQ(sb.Read(app + "/.env"), "OLD=1\n");
  EXPECT_FALSE(exists(app + "/.git"));
  for (const auto& e : fs::directory_iterator(domainDir)) {
    EXPECT_EQ(e.path().filename().string().find(".zun-old-"), std::string::npos) << e.path();
  }
  // The archive of the old tree was written first.
  EXPECT_EQ(archives().size(), 1u);
  int clones = 0;
  for (const auto& e : fs::directory_iterator(sb.tmp)) {
    if (e.path().filename().string().starts_with("zun-clone-")) {
      ++clones;
      EXPECT_TRUE(exists(e.path().string() + "/tree/big.bin"));
    }
  }
  EXPECT_EQ(clones, 1);
}

}  // namespace
}  // namespace zun::e2e
