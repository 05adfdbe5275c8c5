// zun database through the real binary: profiles and the domain's list,
// the refusals, SQLite backups with the real sqlite3, SQL Server exports
// through stand-ins for sqlcmd and sqlpackage (not packaged for Debian), and
// the retention of day folders. The MariaDB and PostgreSQL backups have
// suites of their own with real servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "database_support.h"
#include "harness/harness.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string listJSON(const std::vector<std::tuple<std::string, std::string>>& entries) {
  std::string text = "{\n  \"domain\": \"com-example\",\n  \"databases\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [profile, label] = entries[i];
    text += std::string(i ? "," : "") + "\n    {\n      \"profile\": \"" + profile + "\",\n      \"label\": \"" + label +
            "\",\n      \"enabled\": true,\n      \"backup\": true\n    }";
  }
  return text + (entries.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

class Database : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.InitWorkspace();
    auto r = sb.Zun({"domain", "add", "com-example"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string envPath(const std::string& profile) const { return sb.zunHome + "/configs/database/" + profile + ".env"; }
  std::string listPath() const { return sb.zunHome + "/domains/com-example/databases.config.json"; }
  std::string profileDir(const std::string& profile = "main") const {
    return sb.zunHome + "/backups/com-example/database/" + profile;
  }
  std::string dayDir(const std::string& profile = "main") const { return profileDir(profile) + "/" + Today(); }
  void sqliteDB(const std::string& path, const std::string& rows) {
    fs::create_directories(fs::path(path).parent_path());
    MustRun({"sqlite3", path, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t(v) VALUES " + rows + ";"});
  }
  // Links named as the next seconds' files "<stem>_<HHMMSS><suffix>" would
  // be, all to target: what a run finds there if someone planted them.
  void plantLinks(const std::string& dir, const std::string& stem, const std::string& suffix,
                  const std::string& target) {
    fs::create_directories(dir);
    time_t now = time(nullptr);
    for (int i = 0; i < 30; ++i) {
      time_t t = now + i;
      struct tm tm {};
      localtime_r(&t, &tm);
      char hhmmss[8];
      strftime(hhmmss, sizeof hhmmss, "%H%M%S", &tm);
      fs::create_symlink(target, dir + "/" + stem + "_" + hhmmss + suffix);
    }
  }
  // The one file of today's day folder.
  std::string onlyFile(const std::string& profile = "main") {
    auto names = Entries(dayDir(profile));
    EXPECT_EQ(names.size(), 1u) << testing::PrintToString(names);
    return names.empty() ? "" : dayDir(profile) + "/" + names[0];
  }

  Sandbox sb;
};

TEST_F(Database, AddWritesTheTemplateAndTheListEntry) {
  auto r = sb.Zun({"database", "add", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Where the profile is and what it needs before a backup can reach
  // anything.
  EXPECT_EQ(r.out, "[OK] Database profile ready: com-example/main\n"
                   "[INFO] Edit " + envPath("main") + " before the first backup: fill in DB_NAME, DB_USER and DB_PASS "
                   "(and DB_ENGINE, DB_HOST and DB_PORT for a server other than MySQL on 127.0.0.1:3306).\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sb.Read(envPath("main")), ReadFile(SourcePath("golden/database/profile.env")));
  EXPECT_EQ(Mode(envPath("main")), 0600u);
  EXPECT_EQ(Mode(sb.zunHome + "/configs/database"), 0755u);
  EXPECT_EQ(sb.Read(listPath()), listJSON({{"main", "main"}}));

  // Again: a warning only; an edited profile stays as it is.
  sb.Write(envPath("main"), "DB_ENGINE=sqlite\n");
  auto again = sb.Zun({"database", "add", "com-example/main", "--label=Other"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "[WARN] Database profile already exists: com-example/main\n");
  EXPECT_EQ(sb.Read(envPath("main")), "DB_ENGINE=sqlite\n");
  EXPECT_EQ(sb.Read(listPath()), listJSON({{"main", "main"}}));

  // Labels: given, given empty, bare flag (ignored), extra words ignored.
  for (const auto& words : std::vector<std::vector<std::string>>{{"database", "add", "com-example/shop", "--label=Shop DB"},
                                                                 {"database", "add", "com-example/empty", "--label="},
                                                                 {"database", "add", "com-example/bare", "--label", "x"}}) {
    auto add = sb.Zun(words);
    EXPECT_EQ(add.status, 0) << add.err;
  }
  EXPECT_EQ(sb.Read(listPath()),
            listJSON({{"main", "main"}, {"shop", "Shop DB"}, {"empty", ""}, {"bare", "bare"}}));

  // Another domain listing the same name shares the file, untouched.
  ASSERT_EQ(sb.Zun({"domain", "add", "org-example"}).status, 0);
  auto shared = sb.Zun({"database", "add", "org-example/main"});
  EXPECT_EQ(shared.out, "[OK] Database profile ready: org-example/main\n[INFO] Profile " + envPath("main") +
                            " already exists and was left as it is (a profile name is shared by every domain).\n");
  EXPECT_EQ(sb.Read(envPath("main")), "DB_ENGINE=sqlite\n");
}

TEST_F(Database, RefusalsChangeNothing) {
  const std::string slug = "Use lowercase a-z, 0-9 and hyphen only";
  struct Case {
    std::vector<std::string> words;
    std::string err;
    bool usage;
  } cases[] = {
      {{"database"}, "database action and target are required", true},
      {{"database", "add"}, "database action and target are required", true},
      {{"database", "add", "com-example"}, "invalid slug ''. " + slug, false},
      {{"database", "add", "com-example/"}, "invalid slug ''. " + slug, false},
      {{"database", "add", "Com/main"}, "invalid slug 'Com'. " + slug, false},
      {{"database", "add", "com-example/Main"}, "invalid slug 'Main'. " + slug, false},
      {{"database", "add", "com-example/../x"}, "invalid slug '..'. " + slug, false},
      {{"database", "add", "com-example/nul"},
       "invalid name 'nul': Windows reserves it for a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), so no folder "
       "or file there can carry it. Choose another name",
       false},
      {{"database", "add", "com-example/--help"}, "invalid name '--help': a name must not begin with '-'", false},
      {{"database", "frob", "com-example/Main"}, "invalid slug 'Main'. " + slug, false},
      {{"database", "frob", "com-example/main"}, "unknown database action: frob", true},
      {{"database", "add", "org-example/main"}, "domain not found: org-example", false},
      {{"database", "remove", "org-example/main"}, "domain not found: org-example", false},
      {{"database", "remove", "com-example/main"}, "database profile not found: com-example/main", false},
      {{"database", "backup", "com-example/main"}, "database env not found: " + envPath("main"), false},
  };
  for (const auto& c : cases) {
    auto r = sb.Zun(c.words);
    std::string where = testing::PrintToString(c.words);
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_TRUE(r.err.ends_with("ERROR: " + c.err + "\n")) << where << "\n" << r.err;
    EXPECT_EQ(r.err.starts_with("ZUN Host v1.0.2\n"), c.usage) << where;
    EXPECT_EQ(Entries(sb.zunHome + "/configs/database"), std::vector<std::string>{}) << where;
    EXPECT_EQ(sb.Read(listPath()), listJSON({})) << where;
    EXPECT_FALSE(fs::exists(profileDir())) << where;
  }
}

// A profile name is one file for every domain that lists it: a removal
// keeps it, password and all, while another domain lists the name, and the
// last removal takes it. A listed profile whose file is gone is made again
// by the add.
TEST_F(Database, SharedProfileStaysUntilTheLastDomainRemovesIt) {
  ASSERT_EQ(sb.Zun({"database", "add", "com-example/main"}).status, 0);
  ASSERT_EQ(sb.Zun({"database", "add", "com-example/other"}).status, 0);
  ASSERT_EQ(sb.Zun({"domain", "add", "org-example"}).status, 0);
  ASSERT_EQ(sb.Zun({"database", "add", "org-example/main"}).status, 0);
  const std::string filled = "DB_ENGINE=sqlite\nDB_PATH=" + sb.Path("shared.db") + "\nDB_PASS=secret\n";
  sb.Write(envPath("main"), filled);
  sqliteDB(sb.Path("shared.db"), "('a')");
  // Listed twice in the same domain: both go, the others keep their order.
  sb.Write(listPath(), listJSON({{"main", "a"}, {"other", "other"}, {"main", "b"}}));
  auto r = sb.Zun({"database", "remove", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[INFO] Profile " + envPath("main") + " was kept: it is still listed by org-example\n"
                   "[OK] Database profile removed: com-example/main\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sb.Read(listPath()), listJSON({{"other", "other"}}));
  EXPECT_EQ(sb.Read(envPath("main")), filled);
  auto backup = sb.Zun({"database", "backup", "org-example/main"});
  EXPECT_EQ(backup.status, 0) << backup.err;

  // A domain whose list cannot be read might list it: kept, with a warning.
  const std::string orgList = sb.zunHome + "/domains/org-example/databases.config.json";
  const std::string orgText = sb.Read(orgList);
  sb.Write(orgList, "{");
  ASSERT_EQ(sb.Zun({"database", "add", "com-example/main"}).status, 0);
  auto unsure = sb.Zun({"database", "remove", "com-example/main"});
  EXPECT_EQ(unsure.status, 0) << unsure.err;
  EXPECT_THAT(unsure.err, testing::StartsWith("[WARN] " + envPath("main") + " was kept: cannot tell whether "
                                              "org-example lists the profile: "));
  EXPECT_EQ(sb.Read(envPath("main")), filled);
  sb.Write(orgList, orgText);

  // The last domain that lists it takes the file.
  auto last = sb.Zun({"database", "remove", "org-example/main"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.out, "[OK] Database profile removed: org-example/main\n");
  EXPECT_FALSE(fs::exists(envPath("main")));

  // Listed, and its file gone (removed by hand, or by an earlier version):
  // the add makes it again, from the template.
  ASSERT_EQ(sb.Zun({"database", "add", "com-example/other"}).status, 0);
  fs::remove(envPath("other"));
  auto again = sb.Zun({"database", "add", "com-example/other"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "[WARN] Database profile already exists: com-example/other\n");
  EXPECT_THAT(again.out, testing::StartsWith("[OK] Database profile ready: com-example/other\n[INFO] Edit " +
                                             envPath("other") + " before the first backup"));
  EXPECT_EQ(sb.Read(envPath("other")), ReadFile(SourcePath("golden/database/profile.env")));
  EXPECT_EQ(Mode(envPath("other")), 0600u);
  EXPECT_EQ(sb.Read(listPath()), listJSON({{"other", "other"}}));
}

TEST_F(Database, SQLiteCopiesAreCompressedAndVerified) {
  // A file without extension, a name that holds a quote, a relative path
  // that starts with "-", and DB_NAME when DB_PATH is empty.
  struct Case {
    std::string dbFile;   // as the profile names it
    std::string created;  // where the test makes it
    std::string key;
    std::string name;
  } cases[] = {
      {sb.root + "/dbs/data", sb.root + "/dbs/data", "DB_PATH", "data"},
      {sb.root + "/dbs/it's \"x\".db", sb.root + "/dbs/it's \"x\".db", "DB_PATH", "it's \"x\""},
      {"-dash.sqlite", sb.root + "/-dash.sqlite", "DB_PATH", "-dash"},
      {sb.root + "/dbs/named.db", sb.root + "/dbs/named.db", "DB_NAME", "named"},
  };
  for (const auto& c : cases) {
    fs::remove_all(profileDir());
    sqliteDB(c.created, "('one'), ('two ' || char(39) || ' three')");
    sb.Write(envPath("main"), "DB_ENGINE=sqlite3\n" + c.key + "=" + c.dbFile + "\n");
    auto r = sb.Zun({"database", "backup", "com-example/main"});
    ASSERT_EQ(r.status, 0) << c.dbFile << ": " << r.err;
    std::string file = onlyFile();
    EXPECT_EQ(r.out, BackupLines("sqlite", {{c.name, file}}));
    EXPECT_EQ(r.err, "");
    std::string base = fs::path(file).filename();
    EXPECT_TRUE(base.starts_with(c.name + "_") && base.ends_with(".sqlite.gz") &&
                base.size() == c.name.size() + std::string("_HHMMSS.sqlite.gz").size())
        << base;
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Mode(dayDir()), 0700u);
    EXPECT_EQ(Mode(profileDir()), 0700u);
    sb.Write(sb.tmp + "/restored.db", Gunzip(file));
    EXPECT_EQ(MustRun({"sqlite3", sb.tmp + "/restored.db", "SELECT v FROM t ORDER BY id"}).out, "one\ntwo ' three\n");
  }
}

TEST_F(Database, WorkspacePathWithAQuote) {
  // The copy lies under the workspace, so the workspace path reaches
  // sqlite3's dot-command.
  Sandbox quoted;
  quoted.zunHome = quoted.root + "/it's \"ZUN\" \\home";
  quoted.env["ZUN_HOME"] = quoted.zunHome;
  quoted.InitWorkspace();
  ASSERT_EQ(quoted.Zun({"domain", "add", "com-example"}).status, 0);
  ASSERT_EQ(quoted.Zun({"database", "add", "com-example/main"}).status, 0);
  sqliteDB(quoted.root + "/app.db", "('kept')");
  quoted.Write(quoted.zunHome + "/configs/database/main.env", "DB_ENGINE=sqlite\nDB_PATH=" + quoted.root + "/app.db\n");
  auto r = quoted.Zun({"database", "backup", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string day = quoted.zunHome + "/backups/com-example/database/main/" + Today();
  auto names = Entries(day);
  ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
  EXPECT_EQ(r.out, BackupLines("sqlite", {{"app", day + "/" + names[0]}}));
  quoted.Write(quoted.tmp + "/restored.db", Gunzip(day + "/" + names[0]));
  EXPECT_EQ(MustRun({"sqlite3", quoted.tmp + "/restored.db", "SELECT v FROM t"}).out, "kept\n");
}

TEST_F(Database, RelativeWorkspaceThatStartsWithADash) {
  // ZUN_HOME "-w" seen from the folder above it: the copy's path would
  // read as an option of sqlite3's .backup.
  Sandbox dashed;
  dashed.zunHome = dashed.root + "/-w";
  dashed.env["ZUN_HOME"] = "-w";
  dashed.InitWorkspace();
  auto zunIn = [&](const std::vector<std::string>& words) {
    std::vector<std::string> args = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dashed.root, Program("zun")};
    args.insert(args.end(), words.begin(), words.end());
    return dashed.Run("sh", args);
  };
  ASSERT_EQ(zunIn({"domain", "add", "com-example"}).status, 0);
  sqliteDB(dashed.root + "/app.db", "('kept')");
  dashed.Write(dashed.zunHome + "/configs/database/main.env", "DB_ENGINE=sqlite\nDB_PATH=" + dashed.root + "/app.db\n");
  auto r = zunIn({"database", "backup", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string day = "-w/backups/com-example/database/main/" + Today();
  auto names = Entries(dashed.root + "/" + day);
  ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
  EXPECT_EQ(r.out, BackupLines("sqlite", {{"app", day + "/" + names[0]}}));
  dashed.Write(dashed.tmp + "/restored.db", Gunzip(dashed.root + "/" + day + "/" + names[0]));
  EXPECT_EQ(MustRun({"sqlite3", dashed.tmp + "/restored.db", "SELECT v FROM t"}).out, "kept\n");
}

TEST_F(Database, SQLiteFailuresLeaveNoCopy) {
  sb.Write(sb.root + "/notadb", std::string(4096, 'x'));
  // sqlite3 would wait on a pipe forever and read a device as an empty
  // database.
  MustRun({"mkfifo", sb.root + "/pipe.db"});
  struct Case {
    std::string profile;
    std::string errPrefix;
  } cases[] = {
      {"DB_ENGINE=sqlite\nDB_PATH=" + sb.root + "/notadb\n", "ERROR: sqlite3 backup failed: exit status 1: "},
      {"DB_ENGINE=sqlite\n", "ERROR: SQLite backup requires DB_PATH or DB_NAME in the profile\n"},
      {"DB_ENGINE=sqlite\nDB_PATH=" + sb.root + "/missing.db\n",
       "ERROR: SQLite database file not found: " + sb.root + "/missing.db\n"},
      {"DB_ENGINE=MySQL\n", "ERROR: unsupported database engine: MySQL\n"},
      {"DB_ENGINE=sqlite\nDB_PATH=" + sb.root + "/pipe.db\n",
       "ERROR: SQLite database is not a regular file: " + sb.root + "/pipe.db\n"},
      {"DB_ENGINE=sqlite\nDB_PATH=/dev/zero\n", "ERROR: SQLite database is not a regular file: /dev/zero\n"},
  };
  for (const auto& c : cases) {
    sb.Write(envPath("main"), c.profile);
    auto r = sb.Zun({"database", "backup", "com-example/main"});
    EXPECT_EQ(r.status, 1) << c.profile;
    EXPECT_EQ(r.out, "") << c.profile;
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << r.err;
    EXPECT_EQ(Entries(dayDir()), std::vector<std::string>{}) << c.profile;
  }
}

// Stand-ins for the SQL Server tools, which Debian does not package: each
// records its arguments (one per line) and the password variables it got;
// sqlcmd lists two databases, sqlpackage writes the package it is asked for
// (left empty for a database named "empty").
class SQLServer : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    std::string rec = "out=\"" + sb.tmp + "/$(basename \"$0\").$(date +%s%N)\"\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out\"\n"
                      "env | grep -E '^(SQLCMDPASSWORD|MYSQL_PWD|PGPASSWORD)=' >> \"$out\"\n";
    WriteFile(bin + "/sqlcmd", "#!/bin/sh\n" + rec + "printf ' shop \\n\\nsales\\n'\n");
    WriteFile(bin + "/sqlpackage", "#!/bin/sh\n" + rec +
                                       "for a in \"$@\"; do case $a in /TargetFile:*) f=${a#/TargetFile:};; "
                                       "/SourceDatabaseName:empty) empty=1;; esac; done\n"
                                       "if [ -n \"$empty\" ]; then : > \"$f\"; else echo bacpac > \"$f\"; fi\n");
    sb.env["PATH"] = bin + ":" + kSystemPath;
    sb.Write(envPath("main"), "DB_ENGINE=mssql\nDB_HOST=sql.local\nDB_PASS=p@ss w0rd\nDB_ENCRYPT=true\n"
                              "DB_TRUST_SERVER_CERTIFICATE=false\n");
  }
  void WriteFile(const std::string& path, const std::string& text) {
    sb.Write(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  // What each run of a stand-in recorded, oldest first.
  std::vector<std::string> records(const std::string& tool) {
    std::vector<std::string> texts;
    for (const auto& name : Entries(sb.tmp)) {
      if (name.starts_with(tool + ".")) texts.push_back(sb.Read(sb.tmp + "/" + name));
    }
    return texts;
  }
  std::string bin = sb.root + "/bin";
};

TEST_F(SQLServer, ExportsEachListedDatabase) {
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto names = Entries(dayDir());
  ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
  std::string sales = dayDir() + "/" + names[0];
  std::string shop = dayDir() + "/" + names[1];
  EXPECT_TRUE(fs::path(shop).filename().string().starts_with("shop_") && shop.ends_with(".bacpac")) << shop;
  EXPECT_EQ(r.out, BackupLines("sqlserver", {{"shop", shop}, {"sales", sales}}));
  EXPECT_EQ(r.err, "");
  // The password is never shown.
  EXPECT_EQ(r.out.find("p@ss"), std::string::npos);
  EXPECT_EQ(records("sqlcmd"), std::vector<std::string>{"-S\nsql.local,1433\n-U\nsa\n-h\n-1\n-W\n-Q\n"
                                                        "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE "
                                                        "database_id > 4;\nSQLCMDPASSWORD=p@ss w0rd\n"});
  auto exports = records("sqlpackage");
  ASSERT_EQ(exports.size(), 2u);
  // The tool writes the package under its partial name (ending in
  // .bacpac still), which takes the final name once the export ended well.
  std::string partial = shop.substr(0, shop.size() - 7) + ".partial.bacpac";
  EXPECT_EQ(exports[0], "/Action:Export\n/SourceServerName:sql.local,1433\n/SourceDatabaseName:shop\n/SourceUser:sa\n"
                        "/SourcePassword:p@ss w0rd\n/TargetFile:" + partial + "\n/SourceTrustServerCertificate:false\n");
  for (const auto& file : {shop, sales}) {
    EXPECT_EQ(sb.Read(file), "bacpac\n");
    EXPECT_EQ(Mode(file), 0600u);
  }
}

TEST_F(SQLServer, NamedDatabaseAndEmptyExport) {
  // A three-part target needs no listing; a package left empty fails.
  fs::remove(bin + "/sqlcmd");
  auto r = sb.Zun({"database", "backup", "com-example/main/orders"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records("sqlpackage").size(), 1u);
  auto empty = sb.Zun({"database", "backup", "com-example/main/empty"});
  EXPECT_EQ(empty.status, 1);
  auto names = Entries(dayDir());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(empty.err, "ERROR: SQL Server export failed: " + dayDir() + "/" + names[0] + "\n");
  // Listing without sqlcmd.
  auto list = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(list.err, "ERROR: SQL Server client not found: sqlcmd. Required to list databases when DB_NAME is empty\n");
}

// A failed export leaves what the tool wrote under the partial name, and
// nothing when it wrote nothing (a refused login): the empty file made for
// the tool is no partial backup.
TEST_F(SQLServer, AFailedExportLeavesOnlyWhatTheToolWrote) {
  WriteFile(bin + "/sqlpackage", "#!/bin/sh\n"
                                 "for a in \"$@\"; do case $a in /TargetFile:*) f=${a#/TargetFile:};; "
                                 "/SourceDatabaseName:half) half=1;; esac; done\n"
                                 "if [ -n \"$half\" ]; then printf 'PK' > \"$f\"; fi\n"
                                 "echo \"*** Error exporting database: Login failed for user 'sa'.\"\n"
                                 "exit 1\n");
  auto refused = sb.Zun({"database", "backup", "com-example/main/shop"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ERROR: sqlpackage export failed for shop: exit status 1: *** Error exporting database: "
                         "Login failed for user 'sa'.\n");
  EXPECT_EQ(Entries(dayDir()), std::vector<std::string>{});

  auto half = sb.Zun({"database", "backup", "com-example/main/half"});
  EXPECT_EQ(half.status, 1);
  auto names = Entries(dayDir());
  ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
  EXPECT_EQ(DayFile(dayDir(), "half", ".partial.bacpac"), dayDir() + "/" + names[0]);
  EXPECT_EQ(sb.Read(dayDir() + "/" + names[0]), "PK");
}

TEST_F(SQLServer, LinksPlantedInTheDayFolderAreNotWrittenThrough) {
  // The SQLite copy and the export package are written by the tools
  // themselves, which follow links; an empty file reads to sqlite3 as an
  // empty database it may overwrite.
  sb.Write(sb.root + "/victim", "");
  sqliteDB(sb.root + "/app.db", "('x')");
  sb.Write(envPath("lite"), "DB_ENGINE=sqlite\nDB_PATH=" + sb.root + "/app.db\n");
  sb.Write(envPath("main"), "DB_ENGINE=mssql\nDB_NAME=shop\n");
  plantLinks(dayDir("lite"), "app", ".sqlite", sb.root + "/victim");
  plantLinks(dayDir("main"), "shop", ".bacpac", sb.root + "/victim");
  for (const char* profile : {"lite", "main"}) {
    auto r = sb.Zun({"database", "backup", std::string("com-example/") + profile});
    EXPECT_EQ(r.status, 0) << profile << ": " << r.err;
  }
  EXPECT_EQ(sb.Read(sb.root + "/victim"), "");
  // What the runs wrote are files of their own.
  for (const auto& dir : {dayDir("lite"), dayDir("main")}) {
    int regular = 0;
    for (const auto& name : Entries(dir)) regular += fs::is_regular_file(fs::symlink_status(dir + "/" + name));
    EXPECT_EQ(regular, 1) << dir;
  }
}

TEST_F(Database, RetentionRemovesOnlyOldDayFolders) {
  sqliteDB(sb.root + "/app.db", "('x')");
  sb.Write(envPath("main"), "DB_ENGINE=sqlite\nDB_PATH=" + sb.root + "/app.db\n");
  std::string dir = profileDir();
  for (const char* day : {"20000101", "20000102"}) sb.Write(dir + std::string("/") + day + "/old.sql.gz", "x");
  sb.Write(dir + "/notes.txt", "kept");
  sb.Write(sb.root + "/elsewhere/keep.txt", "kept");
  fs::create_directory_symlink(sb.root + "/elsewhere", dir + "/20000103");
  AgeDays(dir + "/20000101", 8);
  AgeDays(dir + "/20000102", 6);
  AgeDays(dir + "/notes.txt", 30);
  AgeDays(sb.root + "/elsewhere", 30);

  // A failed run applies no retention.
  sb.Write(envPath("main"), "DB_ENGINE=sqlite\nDB_PATH=" + sb.root + "/gone.db\n");
  EXPECT_EQ(sb.Zun({"database", "backup", "com-example/main"}).status, 1);
  EXPECT_TRUE(fs::exists(dir + "/20000101"));

  sb.Write(envPath("main"), "DB_ENGINE=sqlite\nDB_PATH=" + sb.root + "/app.db\n");
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"20000102", "20000103", Today(), "notes.txt"}));
  EXPECT_TRUE(fs::exists(sb.root + "/elsewhere/keep.txt"));

  // retentionDays 0 keeps everything.
  sb.Write(sb.zunHome + "/domains/com-example/backup.config.json", "{\"database\": {\"retentionDays\": 0}}\n");
  AgeDays(dir + "/20000102", 400);
  ASSERT_EQ(sb.Zun({"database", "backup", "com-example/main"}).status, 0);
  EXPECT_TRUE(fs::exists(dir + "/20000102"));
}

// Two backups of one profile in the same second: the second file takes
// the name with a counter, the first stays as it was. The pair is made
// again (a bounded number of times) when it happens to straddle a second.
TEST_F(Database, TwoBackupsInOneSecondKeepBoth) {
  sqliteDB(sb.root + "/app.db", "('one')");
  sb.Write(envPath("main"), "DB_ENGINE=sqlite\nDB_PATH=" + sb.root + "/app.db\n");
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::remove_all(profileDir());
    auto one = sb.Zun({"database", "backup", "com-example/main"});
    ASSERT_EQ(one.status, 0) << one.err;
    std::string first = onlyFile();
    ASSERT_FALSE(first.empty());
    std::string bytes = sb.Read(first);
    auto two = sb.Zun({"database", "backup", "com-example/main"});
    ASSERT_EQ(two.status, 0) << two.err;
    std::string second = first.substr(0, first.size() - 10) + "_2.sqlite.gz";
    if (two.out != BackupLines("sqlite", {{"app", second}})) continue;  // the next second began in between
    EXPECT_EQ(Entries(dayDir()), (std::vector<std::string>{fs::path(first).filename(), fs::path(second).filename()}));
    EXPECT_EQ(sb.Read(first), bytes);
    EXPECT_EQ(Gunzip(second), Gunzip(first));
    return;
  }
  FAIL() << "no two backups fell into one second";
}

// A stand-in for mysqldump (DB_NAME set, so no listing is needed) whose
// behaviour each test chooses: it writes what the script says.
class DumpStandIn : public Database {
 protected:
  void SetUp() override {
    Database::SetUp();
    sb.env["PATH"] = bin + ":" + kSystemPath;
    sb.env["DAY_DIR"] = dayDir();
    sb.Write(envPath("main"), "DB_ENGINE=mysql\nDB_NAME=shop\n");
  }
  void dumpTool(const std::string& script) {
    sb.Write(bin + "/mysqldump", "#!/bin/sh\n" + script);
    fs::permissions(bin + "/mysqldump", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  std::string bin = sb.root + "/bin";
};

// A dump that fails leaves what it wrote under a name that says it is
// partial, none when it wrote nothing; the tool's message keeps its lines.
TEST_F(DumpStandIn, AFailedDumpIsNeverNamedLikeABackup) {
  dumpTool("echo '-- partial dump'\n"
           "printf 'mysqldump: Got error: 2013: Lost connection\\nmysqldump: while dumping table t2\\n' >&2\n"
           "exit 2\n");
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: mysqldump failed for shop: exit status 2: mysqldump: Got error: 2013: Lost connection\n"
                   "       mysqldump: while dumping table t2\n");
  auto names = Entries(dayDir());
  ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
  EXPECT_EQ(DayFile(dayDir(), "shop", ".sql.gz.partial"), dayDir() + "/" + names[0]);
  EXPECT_EQ(Gunzip(dayDir() + "/" + names[0]), "-- partial dump\n");

  // A refused login: the tool wrote nothing, and nothing is left.
  fs::remove_all(profileDir());
  dumpTool("echo \"mysqldump: Got error: 1045: Access denied for user 'backup'\" >&2\nexit 2\n");
  auto refused = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ERROR: mysqldump failed for shop: exit status 2: mysqldump: Got error: 1045: Access denied "
                         "for user 'backup'\n");
  EXPECT_EQ(Entries(dayDir()), std::vector<std::string>{});
}

// A run killed while the dump flows (the tool kills it once a megabyte of
// the file is written) leaves the file under its partial name only.
TEST_F(DumpStandIn, KilledWhileDumpingLeavesOnlyAPartialFile) {
  dumpTool("head -c 3000000 /dev/urandom\n"
           "i=0\n"
           "while [ $i -lt 3000 ]; do\n"
           "  for f in \"$DAY_DIR\"/*; do\n"
           "    if [ -f \"$f\" ] && [ \"$(stat -c %s \"$f\")\" -ge 1048576 ]; then kill -9 $PPID; exit 0; fi\n"
           "  done\n"
           "  i=$((i + 1)); sleep 0.01\n"
           "done\n"
           "exit 3\n");
  auto r = sb.Zun({"database", "backup", "com-example/main"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 1) << "killed, not failed: " << r.err;
  EXPECT_EQ(r.out, "");
  auto names = Entries(dayDir());
  ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
  std::string partial = DayFile(dayDir(), "shop", ".sql.gz.partial");
  EXPECT_EQ(partial, dayDir() + "/" + names[0]);
  EXPECT_NE(MustRun({"sh", "-c", "gzip -t \"$0\" 2>/dev/null; echo $?", partial}).out, "0\n");
}

}  // namespace
}  // namespace zun::e2e
