// Profiles: reading the key=value file with its defaults, engine names, and
// the template written only where nothing exists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "dbbackup/dbbackup.h"
#include "../testutil.h"

namespace zun::dbbackup {
namespace {

namespace fs = std::filesystem;

TEST(Profile, LoadsValuesAndDefaults) {
  testutil::TempDir tmp;
  struct Case {
    std::string text;
    Profile want;
  } cases[] = {
      {"# only comments\n", {"mysql", "127.0.0.1", "", "", "", "", "utf8mb4", "", "prefer", "", "true"}},
      {"DB_ENGINE=\nDB_TYPE=postgres\nDB_HOST=\n",
       {"postgresql", "127.0.0.1", "", "", "", "", "utf8mb4", "", "prefer", "", "true"}},
      {"DB_ENGINE=sqlite\nDB_TYPE=mysql\nDB_PATH=/srv/app.db\n",
       {"sqlite", "127.0.0.1", "", "", "", "", "utf8mb4", "/srv/app.db", "prefer", "", "true"}},
      {"DB_ENGINE=MySQL\nDB_HOST=db1\nDB_HOST=db2\nDB_PORT=abc\n",
       {"MySQL", "db2", "abc", "", "", "", "utf8mb4", "", "prefer", "", "true"}},
      {"DB_ENGINE=mssql\nDB_NAME=shop\nDB_USER=backup\nDB_PASS=\" two words \"\nDB_CHARSET=latin1\n"
       "DB_SSLMODE=require\nDB_ENCRYPT=false\nDB_TRUST_SERVER_CERTIFICATE=false\n",
       {"sqlserver", "127.0.0.1", "", "shop", "backup", " two words ", "latin1", "", "require", "false", "false"}},
      {"DB_PASS='single'\n", {"mysql", "127.0.0.1", "", "", "", "single", "utf8mb4", "", "prefer", "", "true"}},
      {"DB_PASS=\"open\n", {"mysql", "127.0.0.1", "", "", "", "\"open", "utf8mb4", "", "prefer", "", "true"}},
      {"DB_PASS=abc#def\nDB_USER=a=b\n", {"mysql", "127.0.0.1", "", "", "a=b", "abc", "utf8mb4", "", "prefer", "", "true"}},
  };
  for (const auto& c : cases) {
    testutil::writeText(tmp / "p.env", c.text);
    auto p = LoadProfile(tmp / "p.env");
    ASSERT_TRUE(p) << c.text;
    std::vector<std::string> got = {p->Engine, p->Host,    p->Port,    p->Name,    p->User,
                                    p->Pass,   p->Charset, p->Path,    p->SSLMode, p->Encrypt,
                                    p->TrustServerCertificate};
    const Profile& w = c.want;
    std::vector<std::string> want = {w.Engine, w.Host, w.Port, w.Name, w.User, w.Pass, w.Charset,
                                     w.Path, w.SSLMode, w.Encrypt, w.TrustServerCertificate};
    EXPECT_EQ(got, want) << c.text;
  }
  // A line over 64 KiB fails the load.
  testutil::writeText(tmp / "long.env", "DB_PASS=" + std::string(70000, 'x') + "\n");
  EXPECT_FALSE(LoadProfile(tmp / "long.env"));
}

TEST(Profile, NormalizesOnlyTheListedForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mysql", "mysql"},          {"MYSQL", "mysql"},           {"Mysql", "mysql"},           {"MySQL", "MySQL"},
      {"mariadb", "mariadb"},      {"MariaDB", "mariadb"},       {"maria-db", "mariadb"},      {"MARIADB", "MARIADB"},
      {"postgresql", "postgresql"}, {"PostgreSQL", "postgresql"}, {"postgres", "postgresql"},   {"pgsql", "postgresql"},
      {"Postgres", "Postgres"},    {"sqlserver", "sqlserver"},   {"SQLServer", "sqlserver"},   {"sql-server", "sqlserver"},
      {"mssql", "sqlserver"},      {"MSSQL", "MSSQL"},           {"SQL Server", "SQL Server"}, {"sqlite", "sqlite"},
      {"SQLite", "sqlite"},        {"sqlite3", "sqlite"},        {"redis", "redis"},           {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeEngine(c.in), c.out) << c.in;
  EXPECT_EQ(orDefault("", "x"), "x");
  EXPECT_EQ(orDefault("y", "x"), "y");
}

TEST(Profile, TemplateAndPath) {
  EXPECT_EQ(ProfileTemplate.size(), 376u);
  EXPECT_EQ(std::count(ProfileTemplate.begin(), ProfileTemplate.end(), '\n'), 21);
  EXPECT_TRUE(ProfileTemplate.starts_with("# Supported engines: mysql, mariadb, postgresql, sqlserver, sqlite\n"));
  EXPECT_TRUE(ProfileTemplate.ends_with("DB_ENCRYPT=false\nDB_TRUST_SERVER_CERTIFICATE=true\n"));
  EXPECT_EQ(ProfilePath("/w/configs", "main"), "/w/configs/database/main.env");
  // The template itself reads as the defaults of a MySQL profile.
  testutil::TempDir tmp;
  testutil::writeText(tmp / "t.env", std::string(ProfileTemplate));
  auto p = LoadProfile(tmp / "t.env");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Engine, "mysql");
  EXPECT_EQ(p->Port, "3306");
  EXPECT_EQ(p->User, "backup");
  EXPECT_EQ(p->Encrypt, "false");
}

TEST(Profile, CreatedOnlyWhereNothingExists) {
  testutil::TempDir tmp;
  auto made = CreateProfile(tmp / "new.env");
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  EXPECT_EQ(testutil::readText(tmp / "new.env"), ProfileTemplate);
  struct stat st {};
  ASSERT_EQ(stat((tmp / "new.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An edited profile stays as it is.
  testutil::writeText(tmp / "new.env", "DB_ENGINE=sqlite\n");
  made = CreateProfile(tmp / "new.env");
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_EQ(testutil::readText(tmp / "new.env"), "DB_ENGINE=sqlite\n");

  // A link (even a dangling one) is never written through.
  fs::create_symlink(tmp / "elsewhere", tmp / "link.env");
  made = CreateProfile(tmp / "link.env");
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));

  // A folder that cannot be written to is an error.
  EXPECT_FALSE(CreateProfile(tmp / "missing/dir/x.env"));
}

}  // namespace
}  // namespace zun::dbbackup
