// Tool lookup over temporary search-path folders and a fake file-system root
// for the fixed install paths.
#include <gtest/gtest.h>

#include <filesystem>

#include "dbbackup/internal.h"
#include "../testutil.h"

namespace zun::dbbackup {
namespace {

namespace fs = std::filesystem;

void makeProgram(const std::string& path, const std::string& body = "exit 0") {
  testutil::writeText(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// An empty world: PATH holds two folders of the test's own, the fixed
// paths are looked for under root.
class ToolLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin1);
    fs::create_directories(bin2);
    setFixedPathRootForTest(root);
  }
  void TearDown() override { setFixedPathRootForTest(""); }
  void onPath(const std::string& name, const std::string& body = "exit 0") { makeProgram(bin1 + "/" + name, body); }
  void fixed(const std::string& path) { makeProgram(root + path); }

  testutil::TempDir tmp;
  std::string bin1 = tmp / "bin1";
  std::string bin2 = tmp / "bin2";
  std::string root = tmp / "root";
  testutil::ScopedEnv path{"PATH", bin1 + ":" + bin2};
};

TEST(ToolTable, ListsNamesAndFixedPathsInOrder) {
  struct Case {
    std::string id;
    std::vector<std::string> names;
    size_t paths;
    std::string firstPath;
    std::string lastPath;
  } cases[] = {
      {"mysql-dump", {"mysqldump", "mariadb-dump", "mysqlpump"}, 11, "/usr/bin/mysqldump", "/opt/homebrew/bin/mysqlpump"},
      {"mysql-client", {"mysql", "mariadb"}, 8, "/usr/bin/mysql", "/opt/homebrew/bin/mariadb"},
      {"mysql-client-only", {"mysql"}, 5, "/usr/bin/mysql", "/opt/homebrew/bin/mysql"},
      {"mysql-server", {"mysqld"}, 6, "/usr/sbin/mysqld", "/opt/homebrew/opt/mysql/bin/mysqld"},
      {"mariadb-client", {"mariadb"}, 3, "/usr/bin/mariadb", "/opt/homebrew/bin/mariadb"},
      {"mariadb-server", {"mariadbd"}, 5, "/usr/sbin/mariadbd", "/opt/homebrew/opt/mariadb/bin/mariadbd"},
      {"postgres-client", {"psql"}, 3, "/usr/bin/psql", "/opt/homebrew/bin/psql"},
      {"postgres-dump", {"pg_dump"}, 3, "/usr/bin/pg_dump", "/opt/homebrew/bin/pg_dump"},
      {"sqlite-client", {"sqlite3"}, 3, "/usr/bin/sqlite3", "/opt/homebrew/bin/sqlite3"},
      {"sqlserver-client", {"sqlcmd"}, 5, "/opt/mssql-tools18/bin/sqlcmd", "/opt/homebrew/bin/sqlcmd"},
      {"sqlserver-dump", {"sqlpackage"}, 3, "/usr/bin/sqlpackage", "/opt/homebrew/bin/sqlpackage"},
      {"redis-client", {"redis-cli"}, 3, "/usr/bin/redis-cli", "/opt/homebrew/bin/redis-cli"},
      {"redis-server", {"redis-server"}, 3, "/usr/bin/redis-server", "/opt/homebrew/bin/redis-server"},
  };
  for (const auto& c : cases) {
    auto t = toolCandidates(c.id);
    EXPECT_EQ(t.names, c.names) << c.id;
    ASSERT_EQ(t.paths.size(), c.paths) << c.id;
    EXPECT_EQ(t.paths.front(), c.firstPath) << c.id;
    EXPECT_EQ(t.paths.back(), c.lastPath) << c.id;
  }
  for (const char* unknown : {"", "redis", "MySQL-dump"}) {
    auto t = toolCandidates(unknown);
    EXPECT_TRUE(t.names.empty() && t.paths.empty()) << unknown;
  }
}

TEST_F(ToolLookup, SearchPathFirstThenFixedPaths) {
  // Every name on the search path is tried before any fixed path.
  onPath("mysqlpump");
  fixed("/usr/local/mysql/bin/mysqldump");
  EXPECT_EQ(DumpBin("mysql"), bin1 + "/mysqlpump");
  EXPECT_EQ(DumpBin("mariadb"), bin1 + "/mysqlpump");

  // Only fixed paths: the first executable one, skipping a folder and a
  // file without any execute bit.
  fs::remove(bin1 + "/mysqlpump");
  fs::create_directories(root + "/usr/bin/mysqldump");
  testutil::writeText(root + "/usr/sbin/mysqldump", "");
  EXPECT_EQ(DumpBin("mysql"), root + "/usr/local/mysql/bin/mysqldump");

  // A later folder of the search path still wins over the fixed paths.
  makeProgram(bin2 + "/mariadb-dump");
  EXPECT_EQ(DumpBin("mysql"), bin2 + "/mariadb-dump");
}

TEST_F(ToolLookup, EnginesMapToTheirTools) {
  onPath("mariadb", "echo 'mariadb from 11.4.2-MariaDB, client 15.2'");
  onPath("sqlite3");
  onPath("psql");
  // Only a mariadb client: serves the mysql engine, but not the
  // mysql-only lookup; the family is told by its version text.
  EXPECT_EQ(ClientBin("mysql"), bin1 + "/mariadb");
  EXPECT_EQ(ClientBin("mariadb"), bin1 + "/mariadb");
  EXPECT_EQ(MySQLClientBin(), std::nullopt);
  EXPECT_EQ(MariaDBBin(), bin1 + "/mariadb");
  EXPECT_EQ(DetectEngine(), "MariaDB");
  EXPECT_EQ(ClientBin("sqlite"), DumpBin("sqlite"));
  EXPECT_EQ(ClientBin("postgresql"), bin1 + "/psql");
  // Forms that profile loading never produces, and unknown engines.
  for (const char* engine : {"MySQL", "redis", "postgres", ""}) {
    EXPECT_EQ(ClientBin(engine), std::nullopt) << engine;
    EXPECT_EQ(DumpBin(engine), std::nullopt) << engine;
  }
}

TEST_F(ToolLookup, DetectEngineOrderAndFallbacks) {
  EXPECT_EQ(DetectEngine(), "Unknown");
  fixed("/usr/bin/sqlite3");
  EXPECT_EQ(DetectEngine(), "SQLite");
  fixed("/opt/mssql-tools/bin/sqlcmd");
  EXPECT_EQ(DetectEngine(), "SQL Server");
  onPath("psql");
  EXPECT_EQ(DetectEngine(), "PostgreSQL");
  // A client that prints nothing (or fails) still counts, as MySQL.
  onPath("mysql", "exit 3");
  EXPECT_EQ(DetectEngine(), "MySQL");
  EXPECT_EQ(MySQLClientBin(), bin1 + "/mysql");
}

TEST_F(ToolLookup, ServerProgramsPreferTheServer) {
  EXPECT_EQ(RedisBin(), std::nullopt);
  fixed("/usr/local/bin/redis-cli");
  EXPECT_EQ(RedisBin(), root + "/usr/local/bin/redis-cli");
  onPath("redis-server");
  EXPECT_EQ(RedisBin(), bin1 + "/redis-server");
  fixed("/usr/bin/mariadb");
  EXPECT_EQ(MariaDBBin(), root + "/usr/bin/mariadb");
  fixed("/opt/homebrew/opt/mariadb/bin/mariadbd");
  EXPECT_EQ(MariaDBBin(), root + "/opt/homebrew/opt/mariadb/bin/mariadbd");
  EXPECT_EQ(MySQLServerBin(), std::nullopt);
  fixed("/opt/homebrew/opt/mysql/bin/mysqld");
  EXPECT_EQ(MySQLServerBin(), root + "/opt/homebrew/opt/mysql/bin/mysqld");
}

}  // namespace
}  // namespace zun::dbbackup
