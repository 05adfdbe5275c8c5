// Backup runs against recording stand-ins for the dump tools: the argument
// vectors and environments they receive, the refusals that come before
// anything is written, and the naming helpers. The real servers are met in
// the end-to-end suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dbbackup/internal.h"
#include "strfmt/strfmt.h"
#include "../failing_calls_unix.h"
#include "../testutil.h"

namespace zun::dbbackup {
namespace {

namespace fs = std::filesystem;

// A tool on a search path of the test's own that writes its arguments (one
// per line) and the password variables to <name>.args, then runs body.
class FakeTools : public ::testing::Test {
 protected:
  // Each test starts with an existing fake-tool folder and the fixed path root inside its own
  // temporary folder. TearDown resets that root to the empty string.
  void SetUp() override {
    fs::create_directories(bin);
    setFixedPathRootForTest(tmp / "root");
  }
  void TearDown() override { setFixedPathRootForTest(""); }
  // The script empties <name>.args and appends each argument on its own line. It then appends the
  // sorted MYSQL_PWD, PGPASSWORD, PGSSLMODE and SQLCMDPASSWORD lines from its environment, and
  // runs body last, so body's output is what the backup reads. owner_all makes the script
  // executable.
  void tool(const std::string& name, const std::string& body = "") {
    std::string path = bin + "/" + name;
    testutil::writeText(path, "#!/bin/sh\n"
                              "out=\"" + tmp.path() + "/" + name + ".args\"\n"
                              ": > \"$out\"\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n"
                              "env | grep -E '^(MYSQL_PWD|PGPASSWORD|PGSSLMODE|SQLCMDPASSWORD)=' | sort >> \"$out\"\n" +
                                  body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  // The trailing newline is trimmed before splitting, so the result holds exactly one entry per
  // argument and per variable line.
  std::vector<std::string> recorded(const std::string& name) {
    return strfmt::Split(strfmt::TrimSpace(testutil::readText(tmp / (name + ".args"))), "\n");
  }
  Options options(const std::string& database = "") { return Options{"com-example", "main", tmp / "backups", database, 0}; }
  // The results checked at the test's end sit two levels below this folder: a day folder, then the
  // file.
  std::string profileDir() { return tmp / "backups/com-example/database/main"; }

  testutil::TempDir tmp;
  std::string bin = tmp / "bin";
  // The fake folder comes first on PATH, so the fakes shadow installed tools. An inherited
  // PGPASSWORD shows which engine passes it through (MySQL's run keeps "inherited") and which
  // replaces it (the PostgreSQL run sees it empty).
  testutil::ScopedEnv path{"PATH", bin + ":/usr/bin:/bin"};
  testutil::ScopedEnv pgpass{"PGPASSWORD", "inherited"};
};

TEST_F(FakeTools, MySQLArgumentsAndPassword) {
  // The listing mixes system databases, a line of blanks and "-x". Only shop and -x are expected
  // as results, so the rest are filtered out before dumping.
  tool("mysql", "printf 'information_schema\\nshop\\n  \\nmysql\\n-x\\nperformance_schema\\nsys\\n'");
  tool("mysqldump", "echo dump");
  Profile p{"mariadb", "db.local", "", "", "", "s3cret", "utf8mb4", "", "prefer", "", "true"};
  std::vector<Result> results;
  ASSERT_FALSE(Backup(p, options(), &results));
  // The password travels in MYSQL_PWD and never on the command line. Port 3306 and user "backup"
  // appear where the profile gives none.
  EXPECT_EQ(recorded("mysql"), (std::vector<std::string>{"-h", "db.local", "-P", "3306", "-u", "backup", "-N", "-e",
                                                         "SHOW DATABASES", "MYSQL_PWD=s3cret", "PGPASSWORD=inherited"}));
  // The last database dumped was "-x", after the end-of-options marker.
  EXPECT_EQ(recorded("mysqldump"),
            (std::vector<std::string>{"-h", "db.local", "-P", "3306", "-u", "backup", "--default-character-set=utf8mb4",
                                      "--single-transaction", "--routines", "--triggers", "--", "-x",
                                      "MYSQL_PWD=s3cret", "PGPASSWORD=inherited"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Database, "shop");
  EXPECT_EQ(results[1].Database, "-x");
  for (const auto& r : results) {
    EXPECT_EQ(fs::path(r.Path).parent_path().parent_path(), profileDir());
    EXPECT_TRUE(r.Path.ends_with(".sql.gz")) << r.Path;
    // verifyGzip returns an empty error for a sound file, so this asserts that the fake's "dump"
    // output was written as a complete gzip file.
    EXPECT_FALSE(verifyGzip(r.Path));
  }
}

TEST_F(FakeTools, PostgresArgumentsAndQuotedName) {
  // The listing holds a name with a space and "=", and one with a quote and a backslash. Together
  // they exercise the quoting of pg_dump's -d argument.
  tool("psql", "printf \"shop\\nwe ird=db\\nit's\\\\x\\n\"");
  tool("pg_dump");
  Profile p{"postgresql", "127.0.0.1", "6543", "", "app", "", "utf8mb4", "", "require", "", "true"};
  std::vector<Result> results;
  ASSERT_FALSE(Backup(p, options(), &results));
  EXPECT_EQ(recorded("psql"),
            (std::vector<std::string>{"-h", "127.0.0.1", "-p", "6543", "-U", "app", "-d", "postgres", "-At", "-c",
                                      "SELECT datname FROM pg_database WHERE datistemplate = false AND datname NOT IN "
                                      "('postgres');",
                                      "PGPASSWORD="}));
  // In the dbname='...' form, the quote and the backslash are each escaped with a backslash. That
  // keeps the name from being read as further connection keywords. PGPASSWORD is emptied, and
  // PGSSLMODE carries the profile's "require", which the listing call above did not receive.
  EXPECT_EQ(recorded("pg_dump"),
            (std::vector<std::string>{"-h", "127.0.0.1", "-p", "6543", "-U", "app", "-d", "dbname='it\\'s\\\\x'",
                                      "--no-owner", "--no-privileges", "PGPASSWORD=", "PGSSLMODE=require"}));
  // All three listed names are dumped; postgres is kept out by the listing query itself.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1].Database, "we ird=db");
}

TEST_F(FakeTools, NamedDatabaseNeedsNoClient) {
  // DB_NAME, or a requested database before it, and no listing tool at all.
  tool("mysqldump");
  tool("pg_dump");
  // No mysql or psql fake exists, so these runs succeed only because the listing is never called.
  // The requested database "orders" replaces the profile's "shop".
  Profile my{"mysql", "127.0.0.1", "3307", "shop", "u", "", "latin1", "", "prefer", "", "true"};
  std::vector<Result> results;
  ASSERT_FALSE(Backup(my, options(), &results));
  ASSERT_FALSE(Backup(my, options("orders"), &results));
  Profile pg{"postgresql", "127.0.0.1", "", "shop", "", "", "utf8mb4", "", "prefer", "", "true"};
  ASSERT_FALSE(Backup(pg, options(), &results));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Database, "shop");
  EXPECT_EQ(results[1].Database, "orders");
  EXPECT_EQ(results[2].Database, "shop");
  // Index 5 is the value after -U: postgres when the profile's user is empty.
  EXPECT_EQ(recorded("pg_dump")[5], "postgres");  // the default account
}

// Each case runs with PATH limited to the fake folder and a default Profile, apart from engine and
// path. Each must fail with the given message, return no results and leave no backups folder,
// because the refusals come before the run touches anything.
TEST_F(FakeTools, RefusalsComeBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::string engine;
    std::string path;
    std::vector<std::string> tools;
    std::string err;
  } cases[] = {
      {"engine", "MySQL", "", {}, "unsupported database engine: MySQL"},
      {"no dump tool", "mysql", "", {"mysql"}, "database dump tool not found for engine: mysql"},
      {"no client", "mariadb", "", {"mysqldump"}, "database client not found for engine: mariadb"},
      {"no pg_dump", "postgresql", "", {"psql"}, "PostgreSQL dump tool not found: pg_dump"},
      {"no psql", "postgresql", "", {"pg_dump"}, "PostgreSQL client not found: psql"},
      {"no sqlpackage", "sqlserver", "", {"sqlcmd"}, "SQL Server backup requires sqlpackage. Install sqlpackage"},
      {"no sqlcmd", "sqlserver", "", {"sqlpackage"},
       "SQL Server client not found: sqlcmd. Required to list databases when DB_NAME is empty"},
      {"no sqlite3", "sqlite", "", {}, "SQLite client not found: sqlite3"},
      {"no sqlite path", "sqlite", "", {"sqlite3"}, "SQLite backup requires DB_PATH or DB_NAME in the profile"},
      {"sqlite file missing", "sqlite", "/no/such.db", {"sqlite3"}, "SQLite database file not found: /no/such.db"},
      {"listing fails", "mysql", "", {"mysqldump", "mysql"}, "exit status 1"},
  };
  for (const auto& c : cases) {
    // The folder is emptied between cases so that fakes from an earlier case cannot satisfy a
    // later one.
    fs::remove_all(bin);
    fs::create_directories(bin);
    // The mysql fake fails with exit 1 to drive the "listing fails" case; the other fakes succeed
    // silently.
    for (const auto& t : c.tools) tool(t, t == "mysql" ? "echo denied >&2; exit 1" : "");
    // No sqlite3 of the system either.
    testutil::ScopedEnv onlyFakes("PATH", bin);
    std::vector<Result> results;
    Profile profile;
    profile.Engine = c.engine;
    profile.Path = c.path;
    auto err = Backup(profile, options(), &results);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    EXPECT_TRUE(results.empty()) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "backups")) << c.name;
  }
}

// The listing order is alpha, bad/name, omega. alpha is dumped, then the slash stops the run
// before bad/name and omega are written, and the error shows the offending name.
TEST_F(FakeTools, ANameWithASlashStopsTheRun) {
  tool("mysql", "printf 'alpha\\nbad/name\\nomega\\n'");
  tool("mysqldump", "echo dump");
  std::vector<Result> results;
  Profile mysql;
  mysql.Engine = "mysql";
  auto err = Backup(mysql, options(), &results);
  EXPECT_EQ(err ? err.Message() : "", "invalid database name (contains '/'): bad/name");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Database, "alpha");
  // Nothing was written for it or after it.
  auto day = fs::path(results[0].Path).parent_path();
  // The day folder holds exactly one entry: alpha's dump.
  EXPECT_EQ(std::distance(fs::directory_iterator(day), fs::directory_iterator()), 1);
  // Requested by the operator (or in DB_NAME): refused before anything.
  fs::remove_all(tmp / "backups");
  results.clear();
  // A name with a slash passed by the caller is refused before the backups folder is even created.
  err = Backup(mysql, options("a/b"), &results);
  EXPECT_EQ(err ? err.Message() : "", "invalid database name (contains '/'): a/b");
  EXPECT_FALSE(fs::exists(tmp / "backups"));
}

// A control character is no part of a file name either: a listed one stops
// the run as a "/" does, and a SQLite file's name is refused before a copy.
TEST_F(FakeTools, ANameWithAControlCharacterStopsTheRun) {
  // The second name carries ESC and BEL bytes. The message shows them as \x1b and \x07, so they
  // reach a terminal only as text.
  tool("mysql", "printf 'alpha\\ne\\033]0;x\\007\\nomega\\n'");
  tool("mysqldump", "echo dump");
  std::vector<Result> results;
  Profile mysql;
  mysql.Engine = "mysql";
  auto err = Backup(mysql, options(), &results);
  EXPECT_EQ(err ? err.Message() : "", "invalid database name (contains a control character): e\\x1b]0;x\\x07");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Database, "alpha");

  // Refused for its "/" first, the name is still shown escaped.
  tool("mysql", "printf 'a/\\033]0;x\\007\\n'");
  fs::remove_all(tmp / "backups");
  results.clear();
  err = Backup(mysql, options(), &results);
  EXPECT_EQ(err ? err.Message() : "", "invalid database name (contains '/'): a/\\x1b]0;x\\x07");

  // The sqlite3 fake only passes the tool check. The refusal comes from the newline in the file's
  // stem, shown as \x0a, before any copy is made.
  tool("sqlite3", "exit 0");
  std::string db = tmp / "app\nx.db";
  std::ofstream(db) << "x";
  Profile sqlite;
  sqlite.Engine = "sqlite";
  sqlite.Path = db;
  fs::remove_all(tmp / "backups");
  results.clear();
  err = Backup(sqlite, options(), &results);
  EXPECT_EQ(err ? err.Message() : "", "invalid database name (contains a control character): app\\x0ax");
  EXPECT_FALSE(fs::exists(tmp / "backups"));
}

// The uncompressed copy of a SQLite database never outlives the run: one
// that cannot be removed (the kernel refuses the removal) fails the run,
// named, and the compressed file keeps its partial name.
TEST_F(FakeTools, ASQLiteCopyThatCannotBeRemovedFailsTheRun) {
  // The system sqlite3 (PATH still holds /usr/bin) creates a real database, so the copy and
  // compress steps run for real.
  std::string db = tmp / "app.db";
  proc::Cmd make;
  make.program = "sqlite3";
  make.args = {db, "CREATE TABLE t (x); INSERT INTO t VALUES ('row');"};
  ASSERT_FALSE(proc::Run(make).err);
  Profile sqlite;
  sqlite.Engine = "sqlite";
  sqlite.Path = db;
  // During this backup, unlinkat is refused with EPERM, so the uncompressed copy cannot be
  // removed.
  std::string message = testutil::withFailingCalls({{SYS_unlinkat, 0, nullptr, EPERM}}, [&] {
    std::vector<Result> results;
    return Backup(sqlite, options(), &results);
  });
  std::vector<std::string> left;
  for (const auto& day : fs::directory_iterator(profileDir())) {
    for (const auto& e : fs::directory_iterator(day.path())) left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
  // Sorted, ".sqlite.gz.partial" comes before ".sqlite.partial" because "g" sorts before "p". Both
  // files keep their partial names.
  EXPECT_TRUE(left[0].starts_with("app_") && left[0].ends_with(".sqlite.gz.partial")) << left[0];
  EXPECT_TRUE(left[1].starts_with("app_") && left[1].ends_with(".sqlite.partial")) << left[1];
  EXPECT_TRUE(message.starts_with("could not remove the uncompressed copy ")) << message;
  // The message names the uncompressed copy and ends with the system's text for EPERM.
  EXPECT_TRUE(message.ends_with(left[1] + ": operation not permitted")) << message;

  // Without the refusal the copy goes and the backup takes its name.
  std::vector<Result> results;
  // With removal allowed again, a second run succeeds, and its result has the final .sqlite.gz
  // name.
  ASSERT_FALSE(Backup(sqlite, options(), &results));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].Path.ends_with(".sqlite.gz")) << results[0].Path;
}

TEST(Naming, Helpers) {
  struct Stem {
    const char* path;
    const char* stem;
  } stems[] = {{"/srv/app.db", "app"}, {"/srv/data", "data"}, {"a.tar.gz", "a.tar"},
               {"/x/.hidden", ""},     {"it's.sqlite3", "it's"}};
  // Only the last extension is dropped ("a.tar.gz" gives "a.tar"), and a dot-file's whole name
  // counts as its extension, leaving an empty stem.
  for (const auto& s : stems) EXPECT_EQ(stemOf(s.path), s.stem) << s.path;

  EXPECT_EQ(pgDatabaseArg("shop"), "dbname='shop'");
  EXPECT_EQ(pgDatabaseArg("we ird=db"), "dbname='we ird=db'");
  EXPECT_EQ(pgDatabaseArg("a'b\\c"), "dbname='a\\'b\\\\c'");

  // The source path comes first, then a .backup command with the target in double quotes, where
  // quotes and backslashes are escaped with a backslash. A path that begins with "-" gets "./", so
  // sqlite3 cannot read it as an option.
  EXPECT_EQ(sqliteBackupArgs("/srv/app.db", "/b/app_101010.sqlite"),
            (std::vector<std::string>{"/srv/app.db", ".backup \"/b/app_101010.sqlite\""}));
  EXPECT_EQ(sqliteBackupArgs("-odd.db", "/b/it's \"q\"\\x.sqlite"),
            (std::vector<std::string>{"./-odd.db", ".backup \"/b/it's \\\"q\\\"\\\\x.sqlite\""}));

  // A workspace under a relative path that starts with "-".
  EXPECT_EQ(sqliteBackupArgs("/srv/app.db", "-w/b/app.sqlite"),
            (std::vector<std::string>{"/srv/app.db", ".backup \"./-w/b/app.sqlite\""}));

  // Surrounding spaces and a trailing \r are trimmed, and blank lines are dropped.
  // mysqlListingNames turns \\, \n and \t back into a backslash, a newline and a tab. It keeps \0,
  // unknown escapes and a trailing backslash as they stand, and drops information_schema, mysql
  // and sys.
  EXPECT_EQ(listingLines("\n shop \r\n\n  b2\n", true), (std::vector<std::string>{"shop", "b2"}));
  // The MySQL client's batch escapes undone; system databases left out.
  EXPECT_EQ(mysqlListingNames("information_schema\na\\\\b\nnl\\nx\ntab\\tx\nnul\\0\nodd\\q\\\nmysql\n shop \nsys\n"),
            (std::vector<std::string>{"a\\b", "nl\nx", "tab\tx", "nul\\0", "odd\\q\\", "shop"}));
  EXPECT_EQ(listingLines("a\n\n b \n", false), (std::vector<std::string>{"a", "b"}));

  Profile p;
  p.Name = "fromProfile";
  Options o;
  int listed = 0;
  // The counter proves whether databaseList called the listing at all.
  Listing list = [&]() -> errors::Result<std::vector<std::string>> {
    ++listed;
    return std::vector<std::string>{"x", "y"};
  };
  // The requested database wins over the profile's Name, which wins over the listing. The listing
  // runs only when both are empty, as listed == 0 confirms.
  EXPECT_EQ(*databaseList(p, o, list), std::vector<std::string>{"fromProfile"});
  o.Database = "requested";
  EXPECT_EQ(*databaseList(p, o, list), std::vector<std::string>{"requested"});
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(*databaseList(Profile{}, Options{}, list), (std::vector<std::string>{"x", "y"}));
}

TEST(Retention, NothingToDo) {
  testutil::TempDir tmp;
  // No profile folder, or days 0 or less: success, nothing touched.
  EXPECT_FALSE(ApplyRetention(tmp / "backups", "com-example", "main", 7));
  fs::create_directories(tmp / "backups/com-example/database/main/20000101");
  fs::last_write_time(tmp / "backups/com-example/database/main/20000101",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  EXPECT_FALSE(ApplyRetention(tmp / "backups", "com-example", "main", 0));
  EXPECT_FALSE(ApplyRetention(tmp / "backups", "com-example", "main", -3));
  EXPECT_TRUE(fs::exists(tmp / "backups/com-example/database/main/20000101"));
  // A profile folder that is a file cannot be listed.
  testutil::writeText(tmp / "backups/com-example/database/file", "");
  // The profile folder "file" is a regular file and cannot be listed, so an error comes back.
  EXPECT_TRUE(ApplyRetention(tmp / "backups", "com-example", "file", 7));
}

}  // namespace
}  // namespace zun::dbbackup
