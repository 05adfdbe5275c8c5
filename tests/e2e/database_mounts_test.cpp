// zun database on file systems that run full: small tmpfs mounts in the
// test's own mount namespace (netns-run.sh). Whatever fails, nothing half
// written is left to pass for a whole file.
#include <gtest/gtest.h>

#include <filesystem>

#include "database_support.h"
#include "harness/harness.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespaces()) GTEST_SKIP() << "needs the private mount namespace of netns-run.sh";
    sb.InitWorkspace();
    ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
  }
  std::string envPath(const std::string& profile) const { return sb.zunHome + "/configs/database/" + profile + ".env"; }
  std::string dayDir() const { return sb.zunHome + "/backups/com-example/database/main/" + Today(); }

  Sandbox sb;
};

TEST_F(FullDisk, AProfileThatCannotBeWrittenIsNotLeftHalfWritten) {
  std::string folder = sb.zunHome + "/configs/database";
  Tmpfs full(folder, "4k");
  Sh("head -c 1M /dev/zero > '" + folder + "/filler'");
  auto r = sb.Zun({"database", "add", "com-example/main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: write " + envPath("main") + ": no space left on device\n");
  EXPECT_FALSE(fs::exists(envPath("main")));
  // The entry stays listed; its backup names the missing file.
  auto backup = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(backup.err, "ERROR: database env not found: " + envPath("main") + "\n");
}

TEST_F(FullDisk, TheSQLiteCopyAndItsJournalNeverStay) {
  // A database of about 2 MiB of random rows: a few KiB run out while
  // sqlite3 copies it, 2200 KiB while the copy is compressed.
  std::string db = sb.root + "/app.db";
  MustRun({"sqlite3", db,
           "CREATE TABLE t(b); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
           "INSERT INTO t SELECT randomblob(100) FROM c;"});
  ASSERT_EQ(sb.Zun({"database", "add", "com-example/main"}).status, 0);
  sb.Write(envPath("main"), "DB_ENGINE=sqlite\nDB_PATH=" + db + "\n");
  struct Case {
    std::string size;
    std::string errPrefix;
    bool partialArchive;  // the compressed file stays as far as it came, named partial
  } cases[] = {
      {"64k", "ERROR: sqlite3 backup failed: exit status 1: ", false},
      {"2200k", "ERROR: write " + dayDir() + "/app_", true},
  };
  for (const auto& c : cases) {
    Tmpfs full(sb.zunHome + "/backups", c.size);
    auto r = sb.Zun({"database", "backup", "com-example/main"});
    EXPECT_EQ(r.status, 1) << c.size;
    EXPECT_EQ(r.out, "") << c.size;
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << c.size << ": " << r.err;
    auto left = Entries(dayDir());
    if (c.partialArchive) {
      ASSERT_EQ(left.size(), 1u) << c.size << ": " << testing::PrintToString(left);
      EXPECT_TRUE(left[0].ends_with(".sqlite.gz.partial")) << left[0];
    } else {
      EXPECT_EQ(left, std::vector<std::string>{}) << c.size;
    }
  }
}

// A dump that fills the disk: the tool (a stand-in for mysqldump that
// would never stop) is stopped, and what was written stays under the
// partial name only.
TEST_F(FullDisk, AStreamedDumpThatFillsTheDiskStaysPartial) {
  std::string bin = sb.root + "/bin";
  sb.Write(bin + "/mysqldump", "#!/bin/sh\nexec cat /dev/urandom\n");
  fs::permissions(bin + "/mysqldump", fs::perms::owner_all, fs::perm_options::add);
  sb.env["PATH"] = bin + ":/usr/local/bin:/usr/bin:/bin";
  ASSERT_EQ(sb.Zun({"database", "add", "com-example/main"}).status, 0);
  sb.Write(envPath("main"), "DB_ENGINE=mysql\nDB_NAME=shop\n");
  Tmpfs full(sb.zunHome + "/backups", "1m");
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string partial = DayFile(dayDir(), "shop", ".sql.gz.partial");
  ASSERT_NE(partial, "") << testing::PrintToString(Entries(dayDir()));
  EXPECT_EQ(r.err, "ERROR: write " + partial + ": no space left on device\n");
  EXPECT_EQ(Entries(dayDir()), std::vector<std::string>{fs::path(partial).filename().string()});
}

}  // namespace
}  // namespace zun::e2e
