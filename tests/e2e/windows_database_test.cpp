// zun.exe's database backups under wine, with stand-in database tools
// (tests/windows/dumptool.cpp) placed where the Windows tool table looks:
// C:\Program Files\... (wine gives every program it starts ProgramFiles =
// C:\Program Files) and the fixed C:\ProgramData\chocolatey\bin, both
// inside the wine prefix. Those folders are shared by every test under
// wine, so these tests hold the "wine_program_folders" lock and remove what
// they placed. The dumps are checked on the Linux side (gzip -t, content);
// the stand-ins record argv and the names of their environment, and where
// the profile's password was seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "harness/harness.h"
#include "windows_harness.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;
using namespace winsupport;

const std::string kPassword = "Pa55 w&rd%^!\"x";
const std::string kDump = "-- fixed dump\nCREATE TABLE t (id INT);\nINSERT INTO t VALUES (1);\n";

const std::string kMySQL = "Program Files/MySQL/MySQL Server 8.0/bin";
const std::string kPostgres = "Program Files/PostgreSQL/16/bin";
const std::string kSQLTools = "Program Files/Microsoft SQL Server/Client SDK/ODBC/170/Tools/Binn";
const std::string kDAC = "Program Files/Microsoft SQL Server/160/DAC/bin";
const std::string kChocolatey = "ProgramData/chocolatey/bin";

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Stand-in tools in the wine prefix's C: drive; every folder this made is
// removed again, what was there before stays.
class PrefixTools {
 public:
  PrefixTools() : drive_(required("WINEPREFIX") + "/drive_c") {}
  ~PrefixTools() {
    std::error_code ec;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove_all(*it, ec);
  }
  PrefixTools(const PrefixTools&) = delete;
  PrefixTools& operator=(const PrefixTools&) = delete;

  // The stand-in as dir/file (file with its extension, in the case the
  // table names it), printing out.
  std::string Place(const std::string& dir, const std::string& file, const std::string& out = "") {
    makeDirs(dir);
    std::string exe = drive_ + "/" + dir + "/" + file;
    fs::copy_file(required("ZUN_WIN_TOOLS") + "/dumptool.exe", exe, fs::copy_options::overwrite_existing);
    std::string base = exe.substr(0, exe.size() - 4);
    writeText(base + ".out", out);
    writeText(base + ".secret", kPassword);
    return base;
  }

  // The runs a stand-in recorded, oldest first.
  std::vector<nlohmann::json> Calls(const std::string& base) const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(base + ".calls");
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

 private:
  void makeDirs(const std::string& dir) {
    fs::path p = drive_;
    for (const auto& part : fs::path(dir)) {
      p /= part;
      if (!fs::exists(p)) {
        fs::create_directory(p);
        made_.push_back(p);
      }
    }
  }
  std::string drive_;
  std::vector<fs::path> made_;
};

std::vector<std::string> argsOf(const nlohmann::json& call) {
  std::vector<std::string> args;
  for (size_t i = 1; i < call["argv"].size(); ++i) args.push_back(call["argv"][i].get<std::string>());
  return args;
}

bool hasName(const nlohmann::json& call, const std::string& name) {
  for (const auto& n : call["env"]) {
    if (n.get<std::string>() == name) return true;
  }
  return false;
}

class WinDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.InitWorkspace(ws);
    ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
    ASSERT_EQ(sb.Zun({"database", "add", "com-example/main"}).status, 0);
  }
  void Profile(const std::string& text) { writeText(ws + "/configs/database/main.env", text); }
  // The files of the run's day folder (one run per test).
  std::vector<std::string> Written() const {
    std::vector<std::string> files;
    std::string dir = ws + "/backups/com-example/database/main";
    if (!fs::exists(dir)) return files;
    for (const auto& day : fs::directory_iterator(dir)) {
      for (const auto& f : fs::directory_iterator(day.path())) files.push_back(f.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  // The [INFO]/[OK] pair of each file, in the order given.
  static std::string Lines(const std::string& engine, const std::vector<std::pair<std::string, std::string>>& dbs) {
    std::string out;
    for (const auto& [db, file] : dbs) {
      out += "[INFO] Backing up " + engine + " database: " + db + "\n[OK] " + winPath(file) + "\n";
    }
    return out;
  }

  WinSandbox sb;
  std::string ws = sb.root + "/home/zun";
  PrefixTools tools;
};

TEST_F(WinDatabase, MySQLListsThenDumpsEachDatabaseWithThePasswordInItsEnvironment) {
  std::string client = tools.Place(kMySQL, "mysql.exe", "app\nsys\nmysql\nshop\n");
  std::string dump = tools.Place(kMySQL, "mysqldump.exe", kDump);
  Profile("DB_ENGINE=mysql\nDB_HOST=127.0.0.1\nDB_PORT=3306\nDB_USER=backup\nDB_PASS=" + kPassword + "\n");
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto files = Written();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(fs::path(files[0]).filename().string().starts_with("app_")) << files[0];
  EXPECT_TRUE(fs::path(files[1]).filename().string().starts_with("shop_")) << files[1];
  EXPECT_EQ(r.out, Lines("mysql", {{"app", files[0]}, {"shop", files[1]}}));
  for (const auto& f : files) {
    EXPECT_TRUE(f.ends_with(".sql.gz")) << f;
    auto test = Sh("gzip -t '" + f + "'");
    EXPECT_EQ(test.status, 0) << f << ": " << test.err;
    EXPECT_EQ(Sh("gzip -dc '" + f + "'").out, kDump) << f;
  }

  auto listing = tools.Calls(client);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(argsOf(listing[0]),
            (std::vector<std::string>{"-h", "127.0.0.1", "-P", "3306", "-u", "backup", "-N", "-e", "SHOW DATABASES"}));
  auto dumps = tools.Calls(dump);
  ASSERT_EQ(dumps.size(), 2u);
  for (size_t i = 0; i < dumps.size(); ++i) {
    EXPECT_EQ(argsOf(dumps[i]), (std::vector<std::string>{"-h", "127.0.0.1", "-P", "3306", "-u", "backup",
                                                          "--default-character-set=utf8mb4", "--single-transaction",
                                                          "--routines", "--triggers", "--", i ? "shop" : "app"}));
  }
  for (const auto& call : {listing[0], dumps[0], dumps[1]}) {
    EXPECT_EQ(call["secretIn"], nlohmann::json::array({"MYSQL_PWD"})) << call.dump();
    EXPECT_FALSE(call["secretInArgs"].get<bool>()) << call.dump();
  }
  EXPECT_EQ(r.out.find("Pa55"), std::string::npos);
}

TEST_F(WinDatabase, PostgresDumpsTheNamedDatabaseWithoutTheClient) {
  std::string dump = tools.Place(kPostgres, "pg_dump.exe", kDump);
  Profile("DB_ENGINE=postgresql\nDB_HOST=db.local\nDB_PORT=\nDB_NAME=shop\nDB_USER=\nDB_PASS=" + kPassword +
          "\nDB_SSLMODE=require\n");
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto files = Written();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(r.out, Lines("postgresql", {{"shop", files[0]}}));
  EXPECT_EQ(Sh("gzip -t '" + files[0] + "'").status, 0);
  EXPECT_EQ(Sh("gzip -dc '" + files[0] + "'").out, kDump);
  auto calls = tools.Calls(dump);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(argsOf(calls[0]), (std::vector<std::string>{"-h", "db.local", "-p", "5432", "-U", "postgres", "-d",
                                                        "dbname='shop'", "--no-owner", "--no-privileges"}));
  EXPECT_EQ(calls[0]["secretIn"], nlohmann::json::array({"PGPASSWORD"}));
  EXPECT_FALSE(calls[0]["secretInArgs"].get<bool>());
  EXPECT_TRUE(hasName(calls[0], "PGSSLMODE"));
}

// The export tool takes the password only as "/SourcePassword:" on its
// command line (as in the unix build); the listing client gets it in its
// environment. The client's install name is upper case.
TEST_F(WinDatabase, SQLServerListsWithSQLCMDAndExportsWithSqlpackage) {
  std::string sqlcmd = tools.Place(kSQLTools, "SQLCMD.EXE", "sales\n");
  std::string sqlpackage = tools.Place(kDAC, "sqlpackage.exe", "bacpac bytes\n");
  Profile("DB_ENGINE=sqlserver\nDB_HOST=sql.local\nDB_PASS=" + kPassword + "\n");
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto files = Written();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".bacpac")) << files[0];
  EXPECT_EQ(ReadFile(files[0]), "bacpac bytes\n");
  EXPECT_EQ(r.out, Lines("sqlserver", {{"sales", files[0]}}));
  EXPECT_EQ(r.out.find("Pa55"), std::string::npos);
  auto listing = tools.Calls(sqlcmd);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["secretIn"], nlohmann::json::array({"SQLCMDPASSWORD"}));
  EXPECT_FALSE(listing[0]["secretInArgs"].get<bool>());
  auto exports = tools.Calls(sqlpackage);
  ASSERT_EQ(exports.size(), 1u);
  // The tool writes under the partial name, which ends in .bacpac still.
  std::string partial = files[0].substr(0, files[0].size() - 7) + ".partial.bacpac";
  EXPECT_EQ(argsOf(exports[0]),
            (std::vector<std::string>{"/Action:Export", "/SourceServerName:sql.local,1433", "/SourceDatabaseName:sales",
                                      "/SourceUser:sa", "/SourcePassword:" + kPassword,
                                      "/TargetFile:" + winPath(partial), "/SourceTrustServerCertificate:true"}));
  EXPECT_EQ(exports[0]["secretIn"], nlohmann::json::array());
}

// What the table does not find: each MySQL tool is the MySQL program in
// the MySQL 8.0 folder (or Chocolatey's), never MariaDB's programs nor
// another version's folder. Nothing is written.
TEST_F(WinDatabase, ToolsOutsideTheTableAreNotFound) {
  struct Case {
    std::string name, engine, dir, file;
  } cases[] = {
      {"MariaDB only", "mariadb", kChocolatey, "mariadb-dump.exe"},
      {"MySQL in another version's folder", "mysql", "Program Files/MySQL/MySQL Server 8.4/bin", "mysqldump.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrefixTools placed;
    placed.Place(kChocolatey, "mariadb.exe");
    placed.Place(c.dir, c.file, kDump);
    Profile("DB_ENGINE=" + c.engine + "\nDB_NAME=app\nDB_PASS=" + kPassword + "\n");
    auto r = sb.Zun({"database", "backup", "com-example/main"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: database dump tool not found for engine: " + c.engine + "\n");
    EXPECT_TRUE(Written().empty());
  }
}


// A database named with backslashes (MySQL accepts them in quoted names)
// comes back from the server's listing: on Windows it must not steer the
// dump file out of the day folder.
TEST_F(WinDatabase, AListedNameWithBackslashesIsRefused) {
  const std::string evil = "..\\..\\..\\..\\..\\escape";
  tools.Place(kMySQL, "mysql.exe", "app\n" + evil + "\n");
  std::string dump = tools.Place(kMySQL, "mysqldump.exe", kDump);
  Profile("DB_ENGINE=mysql\nDB_HOST=127.0.0.1\nDB_PORT=3306\nDB_USER=backup\nDB_PASS=" + kPassword + "\n");
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("invalid database name (contains '\\'): " + evil + "\n"), std::string::npos) << r.err;
  for (const auto& e : fs::recursive_directory_iterator(sb.root)) {
    EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
  }
  for (const auto& call : tools.Calls(dump)) {
    EXPECT_NE(argsOf(call).back(), evil) << "the tool was never asked to dump it";
  }
}

}  // namespace
}  // namespace zun::e2e
