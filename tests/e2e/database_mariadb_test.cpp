// MariaDB backups through the real binary against a real mariadbd on
// loopback, one server for the whole program (the tests run one after the
// other and each starts from a server without user databases): listing and
// dumping every database, restoring each file, named and requested
// databases, a refused login, a failure in the middle of a run, and a full
// disk.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "database_support.h"
#include "strfmt/strfmt.h"

namespace zun::e2e {
namespace {
using ::testing::HasSubstr;

namespace fs = std::filesystem;

constexpr int kPort = 33061;
auto* shared = static_cast<SharedServer<MariaDB>*>(::testing::AddGlobalTestEnvironment(
    new SharedServer<MariaDB>([](const std::string& dir) { return new MariaDB(dir + "/mariadb", kPort); })));

class MariaDBBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    server = shared->Get();
    if (!server) GTEST_SKIP() << "needs its own namespaces (netns-run.sh as root)";
    // A server without user databases or accounts from earlier tests. The
    // names travel in hexadecimal: some hold characters that the client's
    // output escapes.
    for (const auto& hex : strfmt::Split(strfmt::TrimSpace(server->MustSql(
                                             "SELECT HEX(schema_name) FROM information_schema.schemata WHERE schema_name "
                                             "NOT IN ('mysql', 'information_schema', 'performance_schema', 'sys')")),
                                         "\n")) {
      if (hex.empty()) continue;
      server->MustSql("SET @s = CONCAT('DROP DATABASE `', REPLACE(UNHEX('" + hex +
                      "'), '`', '``'), '`'); PREPARE st FROM @s; EXECUTE st");
    }
    for (const auto& user : strfmt::Split(strfmt::TrimSpace(server->MustSql(
                                              "SELECT user FROM mysql.user WHERE user NOT IN ('root', 'mariadb.sys', '')")),
                                          "\n")) {
      if (!user.empty()) server->MustSql("DROP USER '" + user + "'@'%'");
    }
    sb.InitWorkspace();
    ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
    ASSERT_EQ(sb.Zun({"database", "add", "com-example/main"}).status, 0);
  }
  void profile(const std::string& user, const std::string& pass, const std::string& name = "") {
    sb.Write(sb.zunHome + "/configs/database/main.env", "DB_ENGINE=mariadb\nDB_HOST=127.0.0.1\nDB_PORT=" +
                                                            std::to_string(kPort) + "\nDB_USER=" + user +
                                                            "\nDB_PASS=" + pass + "\nDB_NAME=" + name + "\n");
  }
  void account(const std::string& user, const std::string& pass, const std::vector<std::string>& grants) {
    server->MustSql("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + pass + "'");
    for (const auto& on : grants) server->MustSql("GRANT " + on + " TO '" + user + "'@'%'");
  }
  // A database with two tables of varied rows, a trigger and a procedure.
  void makeDatabase(const std::string& db, int rows) {
    server->MustSql("CREATE DATABASE `" + db + "` CHARACTER SET utf8mb4");
    server->MustSql("CREATE TABLE t1 (id INT PRIMARY KEY, v VARCHAR(200), b BLOB);"
                    "INSERT INTO t1 SELECT seq, CONCAT('row ', seq, ' ', MD5(seq), ' \\'quoted\\' ünïcødé'), "
                    "RANDOM_BYTES(16) FROM seq_1_to_" + std::to_string(rows) + ";"
                    "CREATE TABLE t2 (id INT PRIMARY KEY AUTO_INCREMENT, n DECIMAL(10,2));"
                    "INSERT INTO t2(n) SELECT seq / 7 FROM seq_1_to_50;"
                    "CREATE TRIGGER t2_ins BEFORE INSERT ON t2 FOR EACH ROW SET NEW.n = NEW.n + 1;"
                    "CREATE PROCEDURE p() SELECT COUNT(*) FROM t1;",
                    db);
  }
  std::string checksum(const std::string& db, const std::string& table) {
    auto fields = strfmt::Split(strfmt::TrimSpace(server->MustSql("CHECKSUM TABLE `" + table + "`", db)), "\t");
    return fields.size() == 2 ? fields[1] : "";
  }
  std::string dayDir() const { return sb.zunHome + "/backups/com-example/database/main/" + Today(); }
  std::string fileOf(const std::string& db) const { return DayFile(dayDir(), db, ".sql.gz"); }

  MariaDB* server = nullptr;
  Sandbox sb;
};

TEST_F(MariaDBBackup, DumpsEveryListedDatabase) {
  for (const char* db : {"shop", "-x", "blog"}) makeDatabase(db, 500);
  // SELECT on mysql.proc lets the account read the routines; it also makes
  // the system database visible to the listing, which skips it.
  account("backup", "p w\"x", {"ALL ON shop.*", "ALL ON `-x`.*", "ALL ON blog.*", "SELECT ON mysql.proc"});
  profile("backup", "\"p w\"x\"");  // quoted in the profile, spaces kept

  auto r = sb.Zun({"database", "backup", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The server's order: "-x", blog, shop; mysql and information_schema skipped.
  EXPECT_EQ(r.out, BackupLines("mariadb", {{"-x", fileOf("-x")}, {"blog", fileOf("blog")}, {"shop", fileOf("shop")}}));
  EXPECT_EQ(Entries(dayDir()).size(), 3u);
  EXPECT_EQ(Mode(dayDir()), 0700u);
  int n = 0;
  for (const char* db : {"shop", "-x", "blog"}) {
    std::string file = fileOf(db);
    ASSERT_FALSE(file.empty()) << db;
    EXPECT_EQ(Mode(file), 0600u) << db;
    std::string restored = "restored_" + std::to_string(n++);
    server->MustSql("CREATE DATABASE " + restored);
    server->Restore(file, restored);
    for (const char* table : {"t1", "t2"}) {
      EXPECT_EQ(checksum(restored, table), checksum(db, table)) << db << "." << table;
    }
    EXPECT_EQ(server->MustSql("SHOW TRIGGERS", restored).substr(0, 7), "t2_ins\t") << db;
    EXPECT_EQ(server->MustSql("SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema = '" + restored +
                              "'"),
              "1\n")
        << db;
  }
}

TEST_F(MariaDBBackup, NamesTheListingEscapes) {
  // The client's listing writes a backslash and a tab as escapes; each
  // database is dumped by its real name.
  const std::vector<std::string> names = {"a\\b", "plain", "tab\tx"};
  for (const auto& db : names) makeDatabase(db, 50);
  account("backup", "pw", {"ALL ON *.*"});
  profile("backup", "pw");
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Entries(dayDir()).size(), names.size());
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& db : names) lines.push_back({db, fileOf(db)});
  EXPECT_EQ(r.out, BackupLines("mariadb", lines));
  int n = 0;
  for (const auto& db : names) {
    std::string file = fileOf(db);
    ASSERT_FALSE(file.empty()) << db;
    std::string restored = "restored_" + std::to_string(n++);
    server->MustSql("CREATE DATABASE " + restored);
    server->Restore(file, restored);
    EXPECT_EQ(checksum(restored, "t1"), checksum(db, "t1")) << db;
  }

  // A line feed (escaped in the listing too) has no place in a file name:
  // the name is refused, shown escaped, and no file carries it.
  for (const std::string db : {"nl\nx"}) {
    makeDatabase(db, 5);
    auto refused = sb.Zun({"database", "backup", "com-example/main"});
    EXPECT_EQ(refused.status, 1) << db;
    std::string shown = "nl\\x0ax";
    EXPECT_THAT(refused.err, HasSubstr("ERROR: invalid database name (contains a control character): " + shown + "\n"))
        << refused.err;
    for (const auto& entry : Entries(dayDir())) EXPECT_EQ(entry.find(db), std::string::npos) << entry;
    server->MustSql("DROP DATABASE `" + db + "`");
  }
}

TEST_F(MariaDBBackup, NamedDatabasesAndARefusedLogin) {
  makeDatabase("shop", 20);
  makeDatabase("other", 20);
  account("backup", "pw", {"ALL ON *.*"});
  profile("backup", "pw", "other");
  struct Case {
    std::string target;
    std::string db;
  } cases[] = {
      {"com-example/main/shop", "shop"},  // the requested database wins over DB_NAME
      {"com-example/main/", "other"},     // an empty request: DB_NAME
      {"com-example/main", "other"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dayDir());
    auto r = sb.Zun({"database", "backup", c.target});
    ASSERT_EQ(r.status, 0) << c.target << ": " << r.err;
    EXPECT_EQ(r.out, BackupLines("mariadb", {{c.db, fileOf(c.db)}})) << c.target;
    EXPECT_EQ(Entries(dayDir()).size(), 1u) << c.target;
  }

  // A wrong password: the listing fails with the client's exit status and
  // creates nothing; a named dump fails with the dump tool's words.
  fs::remove_all(dayDir());
  profile("backup", "wrong");
  auto listing = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(listing.status, 1);
  EXPECT_EQ(listing.out, "");
  EXPECT_EQ(listing.err, "ERROR: exit status 1\n");
  EXPECT_FALSE(fs::exists(dayDir()));
  profile("backup", "wrong", "shop");
  auto named = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(named.status, 1);
  EXPECT_TRUE(named.err.starts_with("ERROR: mysqldump failed for shop: exit status 2: ")) << named.err;
  EXPECT_NE(named.err.find("Access denied for user 'backup'"), std::string::npos) << named.err;
  // The dump tool wrote nothing: no file, least of all one named like a
  // backup.
  EXPECT_EQ(Entries(dayDir()), std::vector<std::string>{});
}

TEST_F(MariaDBBackup, SecondOfThreeFails) {
  for (const char* db : {"s_a", "s_b", "s_c"}) makeDatabase(db, 300);
  // On s_b the account may read t1 but not t2: the dump of s_b breaks after
  // its first table.
  account("partial", "pw",
          {"ALL ON s_a.*", "ALL ON s_c.*", "SELECT ON s_b.t1", "INSERT ON s_b.t2", "SELECT ON mysql.proc"});
  profile("partial", "pw");
  std::string old = sb.zunHome + "/backups/com-example/database/main/20000101";
  sb.Write(old + "/x.sql.gz", "x");
  AgeDays(old, 30);

  auto r = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string first = fileOf("s_a");
  // The failed dump stays as far as it came, under a name that says so.
  std::string second = DayFile(dayDir(), "s_b", ".sql.gz.partial");
  EXPECT_EQ(fileOf("s_b"), "");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty()) << r.out << r.err << testing::PrintToString(Entries(dayDir()));
  EXPECT_EQ(r.out, BackupLines("mariadb", {{"s_a", first}}));
  EXPECT_TRUE(r.err.starts_with("ERROR: mysqldump failed for s_b: exit status 2: mysqldump: ")) << r.err;
  EXPECT_NE(r.err.find("SELECT command denied"), std::string::npos) << r.err;
  // The first file is whole, the second holds what came before the
  // failure, the third was never started; no retention after a failure.
  EXPECT_NE(Gunzip(first).find("-- Dump completed"), std::string::npos);
  std::string partial = Gunzip(second);
  EXPECT_NE(partial.find("INSERT INTO `t1`"), std::string::npos);
  EXPECT_EQ(partial.find("-- Dump completed"), std::string::npos);
  EXPECT_EQ(fileOf("s_c"), "");
  EXPECT_EQ(Entries(dayDir()).size(), 2u);
  EXPECT_TRUE(fs::exists(old));
}

TEST_F(MariaDBBackup, AFullDiskEndsTheRun) {
  makeDatabase("big", 10);
  server->MustSql("CREATE TABLE noise (id INT PRIMARY KEY, b BLOB); "
                  "INSERT INTO noise SELECT seq, RANDOM_BYTES(1024) FROM seq_1_to_4000",
                  "big");
  account("backup", "pw", {"ALL ON big.*"});
  profile("backup", "pw");
  // Backups on a small tmpfs of this program's own mount namespace.
  std::string backups = sb.zunHome + "/backups";
  ASSERT_EQ(mount("tmpfs", backups.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { umount(path.c_str()); }
  } unmount{backups};

  auto r = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string file = DayFile(dayDir(), "big", ".sql.gz.partial");
  EXPECT_EQ(r.err, "ERROR: write " + file + ": no space left on device\n");
  // The dump tool was stopped, not left behind.
  EXPECT_EQ(MustRun({"sh", "-c", "pgrep -x 'mysqldump|mariadb-dump' || true"}).out, "");
}

}  // namespace
}  // namespace zun::e2e
