// PostgreSQL backups through the real binary against a real PostgreSQL 15
// on loopback with password login, one server for the whole program (the
// tests run one after the other, each from a server without user
// databases): listing and dumping every database, names that would read as
// connection settings, restoring with psql, a requested database, the TLS
// mode, and a refused login.
#include <gtest/gtest.h>

#include <filesystem>

#include "database_support.h"
#include "strfmt/strfmt.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kPort = 54321;
const std::string kPassword = "s3cret pw";
auto* shared = static_cast<SharedServer<Postgres>*>(::testing::AddGlobalTestEnvironment(
    new SharedServer<Postgres>([](const std::string& dir) { return new Postgres(dir + "/postgres", kPort, kPassword); })));

std::string ident(const std::string& name) { return "\"" + strfmt::ReplaceAll(name, "\"", "\"\"") + "\""; }

class PostgresBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    server = shared->Get();
    if (!server) GTEST_SKIP() << "needs its own namespaces (netns-run.sh as root) and the test account";
    auto dbs = server->MustSql("SELECT datname FROM pg_database WHERE NOT datistemplate AND datname <> 'postgres'");
    for (const auto& db : strfmt::Split(strfmt::TrimSpace(dbs), "\n")) {
      if (!db.empty()) server->MustSql("DROP DATABASE " + ident(db));
    }
    sb.InitWorkspace();
    ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
    ASSERT_EQ(sb.Zun({"database", "add", "com-example/main"}).status, 0);
  }
  // DB_USER empty: the default account, postgres.
  void profile(const std::string& pass, const std::string& name = "", const std::string& extra = "") {
    sb.Write(sb.zunHome + "/configs/database/main.env", "DB_ENGINE=postgres\nDB_PORT=" + std::to_string(kPort) +
                                                            "\nDB_PASS=" + pass + "\nDB_NAME=" + name + "\n" + extra);
  }
  void makeDatabase(const std::string& db, int rows) {
    server->MustSql("CREATE DATABASE " + ident(db));
    server->MustSql("CREATE TABLE t (id int PRIMARY KEY, v text, b bytea);"
                    "INSERT INTO t SELECT i, 'row ' || i || ' ' || md5(i::text) || ' ''quoted'' ünïcødé', "
                    "decode(md5(i::text), 'hex') FROM generate_series(1, " + std::to_string(rows) + ") i;"
                    "CREATE VIEW t_even AS SELECT id FROM t WHERE id % 2 = 0;"
                    "CREATE FUNCTION rows_in_t() RETURNS bigint LANGUAGE sql AS 'SELECT count(*) FROM t';",
                    db);
  }
  std::string digest(const std::string& db) {
    return server->MustSql("SELECT md5(string_agg(t::text, '|' ORDER BY id)) || ' ' || rows_in_t() || ' ' || "
                           "(SELECT count(*) FROM t_even) FROM t",
                           db);
  }
  std::string dayDir() const { return sb.zunHome + "/backups/com-example/database/main/" + Today(); }
  std::string fileOf(const std::string& db) const { return DayFile(dayDir(), db, ".sql.gz"); }

  Postgres* server = nullptr;
  Sandbox sb;
};

TEST_F(PostgresBackup, DumpsEveryListedDatabase) {
  // Names that would read as connection settings or options if passed raw.
  const std::vector<std::string> names = {"shop", "we ird=db", "it's \\ x", "-x"};
  for (const auto& db : names) makeDatabase(db, 400);
  profile("\"" + kPassword + "\"");
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // In the server's listing order; postgres and the templates are not
  // listed.
  auto listed = strfmt::Split(strfmt::TrimSpace(server->MustSql(
                                  "SELECT datname FROM pg_database WHERE datistemplate = false AND datname NOT IN "
                                  "('postgres');")),
                              "\n");
  ASSERT_EQ(listed.size(), names.size());
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& db : listed) lines.push_back({db, fileOf(db)});
  EXPECT_EQ(r.out, BackupLines("postgresql", lines));
  EXPECT_EQ(Entries(dayDir()).size(), names.size());
  int n = 0;
  for (const auto& db : names) {
    std::string file = fileOf(db);
    ASSERT_FALSE(file.empty()) << db;
    EXPECT_EQ(Mode(file), 0600u) << db;
    std::string restored = "restored_" + std::to_string(n++);
    server->MustSql("CREATE DATABASE " + restored);
    server->Restore(file, restored);
    EXPECT_EQ(digest(restored), digest(db)) << db;
  }
}

// A listed name holding an escape sequence (ESC, BEL) never reaches the
// terminal raw nor becomes a file name: the run stops there, as at a "/",
// after the databases listed before it.
TEST_F(PostgresBackup, ANameWithControlCharactersIsRefusedAsAFileName) {
  const std::string evil = "e\x1b]0;pwned\ax";
  makeDatabase("shop", 10);
  server->MustSql("CREATE DATABASE " + ident(evil));
  profile(kPassword);
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: invalid database name (contains a control character): e\\x1b]0;pwned\\x07x\n");
  auto listed = strfmt::Split(strfmt::TrimSpace(server->MustSql(
                                  "SELECT datname FROM pg_database WHERE datistemplate = false AND datname NOT IN "
                                  "('postgres');")),
                              "\n");
  std::vector<std::pair<std::string, std::string>> before;
  for (const auto& db : listed) {
    if (db == evil) break;
    before.push_back({db, fileOf(db)});
  }
  EXPECT_EQ(r.out, BackupLines("postgresql", before));
  EXPECT_EQ(Entries(dayDir()).size(), before.size());
  for (const auto& name : Entries(dayDir())) EXPECT_EQ(name.find('\x1b'), std::string::npos) << name;
}

TEST_F(PostgresBackup, RequestedDatabaseTLSModeAndRefusedLogin) {
  makeDatabase("shop", 10);
  makeDatabase("other", 10);
  profile(kPassword, "other");
  auto r = sb.Zun({"database", "backup", "com-example/main/shop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, BackupLines("postgresql", {{"shop", fileOf("shop")}}));
  EXPECT_EQ(Entries(dayDir()).size(), 1u);

  // The profile's TLS mode reaches pg_dump: this server offers no TLS.
  profile(kPassword, "shop", "DB_SSLMODE=require\n");
  auto tls = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(tls.status, 1);
  EXPECT_TRUE(tls.err.starts_with("ERROR: pg_dump failed for shop: exit status 1: ")) << tls.err;
  EXPECT_NE(tls.err.find("server does not support SSL"), std::string::npos) << tls.err;

  // A wrong password: the listing fails with psql's exit status and creates
  // nothing; a named dump fails with pg_dump's words.
  fs::remove_all(dayDir());
  profile("wrong");
  auto listing = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(listing.status, 1);
  EXPECT_EQ(listing.out, "");
  EXPECT_EQ(listing.err, "ERROR: exit status 2\n");
  EXPECT_FALSE(fs::exists(dayDir()));
  profile("wrong", "shop");
  auto named = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(named.status, 1);
  EXPECT_TRUE(named.err.starts_with("ERROR: pg_dump failed for shop: exit status 1: ")) << named.err;
  EXPECT_NE(named.err.find("password authentication failed for user \"postgres\""), std::string::npos) << named.err;
}

}  // namespace
}  // namespace zun::e2e
