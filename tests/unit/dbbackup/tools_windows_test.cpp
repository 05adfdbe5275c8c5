// The Windows table of database programs, in the test process: wine sets
// ProgramFiles afresh for every program it starts, so only a lookup in this
// process can see the variable unset, empty or moved. The Chocolatey folder
// is fixed (C:\ProgramData\chocolatey\bin); the end-to-end tests place
// programs there under their lock, so these tests only read its names.
#include <gtest/gtest.h>

#include <filesystem>

#include "../windows_support.h"
#include "dbbackup/internal.h"

namespace zun::dbbackup {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

const std::string kChoco = "C:\\ProgramData\\chocolatey\\bin\\";

TEST(ToolTable, EveryIdWithItsNamesAndFolders) {
  testutil::ScopedEnv pf("ProgramFiles", "D:\\Apps");
  const std::string mysql = "D:\\Apps\\MySQL\\MySQL Server 8.0\\bin\\";
  const std::string pg = "D:\\Apps\\PostgreSQL\\16\\bin\\";
  struct Case {
    std::string id;
    std::string name;
    std::vector<std::string> paths;
  } cases[] = {
      {"mysql-dump", "mysqldump", {mysql + "mysqldump.exe", kChoco + "mysqldump.exe"}},
      {"mysql-client", "mysql", {mysql + "mysql.exe", kChoco + "mysql.exe"}},
      {"mysql-client-only", "mysql", {mysql + "mysql.exe", kChoco + "mysql.exe"}},
      {"mysql-server", "mysqld", {mysql + "mysqld.exe"}},
      {"mariadb-client", "mariadb", {kChoco + "mariadb.exe"}},
      {"mariadb-server", "mariadbd", {kChoco + "mariadbd.exe"}},
      {"postgres-client", "psql", {pg + "psql.exe", kChoco + "psql.exe"}},
      {"postgres-dump", "pg_dump", {pg + "pg_dump.exe", kChoco + "pg_dump.exe"}},
      {"sqlite-client", "sqlite3", {kChoco + "sqlite3.exe"}},
      {"sqlserver-client",
       "sqlcmd",
       {"D:\\Apps\\Microsoft SQL Server\\Client SDK\\ODBC\\170\\Tools\\Binn\\SQLCMD.EXE"}},
      {"sqlserver-dump", "sqlpackage", {"D:\\Apps\\Microsoft SQL Server\\160\\DAC\\bin\\sqlpackage.exe"}},
      {"redis-client", "redis-cli", {kChoco + "redis-cli.exe"}},
      {"redis-server", "redis-server", {kChoco + "redis-server.exe"}},
  };
  for (const auto& c : cases) {
    auto t = toolCandidates(c.id);
    EXPECT_EQ(t.names, (std::vector<std::string>{c.name + ".exe", c.name})) << c.id;
    EXPECT_EQ(t.paths, c.paths) << c.id;
  }
  // Unknown ids, and the unix table's fall-backs, which are not tools here.
  for (const char* unknown : {"", "redis", "MySQL-dump", "mariadb-dump", "mysqlpump"}) {
    auto t = toolCandidates(unknown);
    EXPECT_TRUE(t.names.empty() && t.paths.empty()) << unknown;
  }
}

TEST(ToolTable, ProgramFilesIsReadAtEveryLookup) {
  struct Case {
    std::optional<std::string> programFiles;
    std::string mysqlDump, sqlpackage;
  } cases[] = {
      {std::nullopt, "C:\\Program Files\\MySQL\\MySQL Server 8.0\\bin\\mysqldump.exe",
       "C:\\Program Files\\Microsoft SQL Server\\160\\DAC\\bin\\sqlpackage.exe"},
      {"", "C:\\Program Files\\MySQL\\MySQL Server 8.0\\bin\\mysqldump.exe",
       "C:\\Program Files\\Microsoft SQL Server\\160\\DAC\\bin\\sqlpackage.exe"},
      {"E:\\Programs", "E:\\Programs\\MySQL\\MySQL Server 8.0\\bin\\mysqldump.exe",
       "E:\\Programs\\Microsoft SQL Server\\160\\DAC\\bin\\sqlpackage.exe"},
      {"E:\\Programs\\", "E:\\Programs\\MySQL\\MySQL Server 8.0\\bin\\mysqldump.exe",
       "E:\\Programs\\Microsoft SQL Server\\160\\DAC\\bin\\sqlpackage.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programFiles.value_or("(unset)"));
    testutil::ScopedEnv pf("ProgramFiles", c.programFiles);
    auto dump = toolCandidates("mysql-dump");
    ASSERT_EQ(dump.paths.size(), 2u);
    EXPECT_EQ(dump.paths[0], c.mysqlDump);
    // Wherever the programs folder is, Chocolatey's stays.
    EXPECT_EQ(dump.paths[1], kChoco + "mysqldump.exe");
    EXPECT_EQ(toolCandidates("sqlserver-dump").paths, std::vector<std::string>{c.sqlpackage});
  }
}

// The lookup over a programs folder of the test's own and a search path of
// its own.
class WindowsToolLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(TempDir::fsPath(bin));
    fs::create_directories(TempDir::fsPath(programs));
  }
  // An empty file counts: the extension is what makes a program here.
  void place(const std::string& path) const { testutil::writeText(path, ""); }

  TempDir tmp;
  std::string bin = tmp / "bin";
  std::string programs = tmp / "Program Files";
  testutil::ScopedEnv path{"PATH", bin};
  testutil::ScopedEnv pf{"ProgramFiles", programs};
};

TEST_F(WindowsToolLookup, InstallFoldersAndTheSearchPath) {
  const std::string mysqlBin = programs + "\\MySQL\\MySQL Server 8.0\\bin";
  // MySQL in a folder of another version: nothing of the table matches.
  place(programs + "\\MySQL\\MySQL Server 8.4\\bin\\mysqldump.exe");
  place(programs + "\\MySQL\\MySQL Server 8.4\\bin\\mysql.exe");
  EXPECT_EQ(DumpBin("mysql"), std::nullopt);
  EXPECT_EQ(ClientBin("mysql"), std::nullopt);

  // A folder that bears the program's name is passed over.
  fs::create_directories(TempDir::fsPath(mysqlBin + "\\mysqldump.exe"));
  EXPECT_EQ(DumpBin("mysql"), std::nullopt);
  fs::remove(TempDir::fsPath(mysqlBin + "\\mysqldump.exe"));
  place(mysqlBin + "\\mysqldump.exe");
  EXPECT_EQ(DumpBin("mysql"), mysqlBin + "\\mysqldump.exe");
  EXPECT_EQ(DumpBin("mariadb"), mysqlBin + "\\mysqldump.exe");

  // The search path wins over the install folder.
  place(bin + "\\mysqldump.exe");
  EXPECT_EQ(DumpBin("mysql"), bin + "\\mysqldump.exe");

  // The SQL Server client's install name is upper case, and found so.
  const std::string sqlcmd = programs + "\\Microsoft SQL Server\\Client SDK\\ODBC\\170\\Tools\\Binn\\SQLCMD.EXE";
  place(sqlcmd);
  EXPECT_EQ(ClientBin("sqlserver"), sqlcmd);
  const std::string pgDump = programs + "\\PostgreSQL\\16\\bin\\pg_dump.exe";
  place(pgDump);
  EXPECT_EQ(DumpBin("postgresql"), pgDump);
  EXPECT_EQ(ClientBin("postgresql"), std::nullopt);
}

// Only the MariaDB programs: the MySQL ids name the MySQL programs alone,
// so the MySQL and MariaDB engines find no client and no dump tool, while
// MariaDB's own lookup finds its client.
TEST_F(WindowsToolLookup, MariaDBAloneServesNoMySQLTool) {
  testutil::StandIn mariadb(bin, "mariadb");
  mariadb.answer(0, "mariadb.exe  Ver 15.1 Distrib 10.11.6-MariaDB, for Win64 (AMD64)\n");
  place(bin + "\\mariadb-dump.exe");
  for (const char* engine : {"mysql", "mariadb"}) {
    EXPECT_EQ(ClientBin(engine), std::nullopt) << engine;
    EXPECT_EQ(DumpBin(engine), std::nullopt) << engine;
  }
  EXPECT_EQ(MySQLClientBin(), std::nullopt);
  EXPECT_EQ(MariaDBBin(), mariadb.exe());
  EXPECT_EQ(findTool("mariadb-client"), mariadb.exe());
  // The engine family is told through the MySQL client alone.
  EXPECT_EQ(DetectEngine(), "Unknown");
  EXPECT_TRUE(mariadb.calls().empty());

  testutil::StandIn mysql(bin, "mysql");
  mysql.answer(0, "mysql.exe  Ver 8.0.36 for Win64 on x86_64 (MySQL Community Server - GPL)\n");
  EXPECT_EQ(ClientBin("mariadb"), mysql.exe());
  EXPECT_EQ(DetectEngine(), "MySQL");
  ASSERT_EQ(mysql.calls().size(), 1u);
  EXPECT_EQ(testutil::recordedArgs(mysql.calls()[0]), std::vector<std::string>{"--version"});
}

}  // namespace
}  // namespace zun::dbbackup
