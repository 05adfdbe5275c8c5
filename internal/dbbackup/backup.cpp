// One backup run of a profile: the tools and databases are settled first,
// then each database is dumped in turn into the day folder and its file read
// back. Dumps flow from the tool through a pipe into the compressor; only
// the tools' error output and the listings are held in memory.
#include "internal.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "strfmt/strfmt.h"

namespace zun::dbbackup {

namespace {

// Day folders and the folders above them hold database contents: owner only.
constexpr uint32_t kDirMode = 0700;
// What a tool says goes into the error message; a tool that floods its
// messages must not fill the memory, and its last words say why it failed.
constexpr size_t kToolMessageLimit = 64 * 1024;

// A listed name becomes part of a file path: a separator in it would put
// the dump outside the day folder. On Windows the backslash separates too.
// A control character (an escape sequence for the terminal that lists the
// folder) has no place in a file name either.
Error checkName(const std::string& db) {
  // The name is shown escaped whatever refuses it: a line feed in it is no
  // line break of the message, an escape sequence no command to the terminal.
  std::string shown = strfmt::EscapeControls(db);
  if (db.find('/') != std::string::npos) return Errorf("invalid database name (contains '/'): %s", shown);
  if (pathutil::Separator != '/' && db.find(pathutil::Separator) != std::string::npos) {
    return Errorf("invalid database name (contains '%s'): %s", std::string(1, pathutil::Separator), shown);
  }
  if (shown != db) return Errorf("invalid database name (contains a control character): %s", shown);
  return {};
}

// What a tool said, for the end of an error message: its own line breaks
// stay, the one that ends its output goes with the trailing blanks.
std::string toolText(std::string_view text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(end == std::string_view::npos ? "" : text.substr(0, end + 1));
}

// Dumps each database in turn into <db>_<HHMMSS>.sql.gz and reads the file
// back; the first failure ends the run. Each file is written under its
// partial name and takes its final name only once it is whole, verified,
// and the tool that made it ended well.
Error dumpEach(const std::vector<std::string>& dbs, const std::string& dayDir, const std::string& hhmmss,
               const char* tool, std::vector<Result>* results,
               const std::function<proc::Cmd(const std::string& db)>& command) {
  for (const auto& db : dbs) {
    if (auto err = checkName(db)) return err;
    osutil::PendingName file(dayDir, db + "_" + hhmmss, ".sql.gz");
    DumpOutcome outcome;
    if (auto err = streamDump(command(db), file, &outcome)) return err;
    if (outcome.exitErr) {
      return Errorf("%s failed for %s: %w: %s", tool, db, outcome.exitErr, toolText(outcome.errText));
    }
    if (outcome.verifyErr) return Errorf("backup verification failed for %s: %w", file.Partial(), outcome.verifyErr);
    auto path = file.Publish();
    if (!path) return path.error();
    results->push_back({db, *path});
  }
  return {};
}

// Makes the file a tool will write: new, empty, private.
Error createEmpty(const std::string& path) { return createExclusive(path, "", 0600); }

std::string pad(int value, int width) {
  std::string text = std::to_string(value);
  while (static_cast<int>(text.size()) < width) text.insert(text.begin(), '0');
  return text;
}

}  // namespace

std::vector<std::string> listingLines(std::string_view output, bool trimWhole) {
  if (trimWhole) output = strfmt::TrimSpace(output);
  std::vector<std::string> names;
  for (const auto& line : strfmt::Split(output, "\n")) {
    auto name = strfmt::TrimSpace(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> mysqlListingNames(std::string_view output) {
  std::vector<std::string> names;
  for (const auto& line : listingLines(output, true)) {
    // The client's batch output escapes what would break its lines: a
    // backslash, a tab and a line feed come as two characters each. (It
    // writes a NUL as "\0" too, but no database name holds one, and no
    // argument could carry it.)
    std::string name;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        switch (line[i + 1]) {
          case '\\': c = '\\'; break;
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          default: name += c; continue;
        }
        ++i;
      }
      name += c;
    }
    if (name == "sys" || name == "mysql" || name == "information_schema" || name == "performance_schema") continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::string pgDatabaseArg(const std::string& name) {
  std::string quoted;
  for (char c : name) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "dbname='" + quoted + "'";
}

std::vector<std::string> sqliteBackupArgs(const std::string& dbPath, const std::string& copyPath) {
  // Neither sqlite3 nor its .backup command has an end-of-options marker
  // (.backup reads "-..." as an option even inside quotes): a relative path
  // that looks like an option is made explicitly relative.
  auto notAnOption = [](const std::string& path) { return path.starts_with("-") ? "./" + path : path; };
  std::string db = notAnOption(dbPath);
  // Inside double quotes the dot-command reader resolves backslash escapes,
  // so any path survives; single quotes would end at the first quote in it.
  std::string quoted;
  for (char c : notAnOption(copyPath)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return {db, ".backup \"" + quoted + "\""};
}

std::string stemOf(const std::string& path) {
  std::string base = pathutil::Base(path);
  return base.substr(0, base.size() - pathutil::Ext(base).size());
}

errors::Result<std::vector<std::string>> databaseList(const Profile& p, const Options& o, const Listing& list) {
  // A name given by the operator is refused before anything is written.
  std::string named = orDefault(o.Database, p.Name);
  if (named.empty()) return list();
  if (auto err = checkName(named)) return Fail(err);
  return std::vector<std::string>{named};
}

errors::Result<std::string> runWithMySQLPass(const std::string& program, const std::string& password,
                                             const std::vector<std::string>& args) {
  proc::Cmd cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = {{"MYSQL_PWD", password}};
  cmd.out = proc::Output::Capture;
  auto res = proc::Run(cmd);
  if (res.err) return Fail(res.err);
  return res.out;
}

Error streamDump(proc::Cmd cmd, osutil::PendingName& file, DumpOutcome* outcome) {
  // Destroyed in reverse: the writer ends the progress before the verifier
  // waits for its thread, and the verifier's handle outlives it.
  osutil::WriteProgress progress;
  osutil::File reader;
  FollowingVerifier verifier;
  GzipWriter gz;
  bool following = false;
  Error streamErr;
  // The file is made when the first bytes arrive (or after a silent tool
  // that ended well), so a tool that cannot start or fails at once leaves
  // nothing behind. It is read back through the writer's own file, never
  // by its name again.
  auto open = [&]() -> Error {
    if (auto err = file.Reserve([&](const std::string& partial) { return gz.Open(partial, &progress); })) return err;
    auto again = gz.Reopen();
    if (!again) return again.error();
    reader = std::move(*again);
    following = verifier.Start(&reader, &progress);
    return {};
  };
  cmd.in = proc::Input::Null;
  cmd.out = proc::Output::Stream;
  cmd.err = proc::Output::Capture;
  cmd.keepLast = kToolMessageLimit;
  // A failing write makes the runner close the pipe and stop the tool
  // before waiting for it.
  cmd.onOutput = [&](std::string_view chunk) -> Error {
    if (!gz.IsOpen()) streamErr = open();
    if (!streamErr) streamErr = gz.Write(chunk);
    return streamErr;
  };
  auto res = proc::Run(cmd);
  if (!res.started) return res.err;
  if (streamErr) {
    gz.Abort();
    return streamErr;
  }
  outcome->exitErr = res.err;
  outcome->errText = res.errText;
  if (!gz.IsOpen()) {
    if (res.err) return {};
    if (auto err = open()) return err;
  }
  if (auto err = gz.Close()) return err;
  Error verifyErr = following ? verifier.Join() : verifyGzip(reader);
  if (!res.err) outcome->verifyErr = verifyErr;
  return {};
}

Error backupMySQL(const Profile& p, const Options& o, const std::string& dayDir, const std::string& hhmmss,
                  std::vector<Result>* results) {
  auto client = ClientBin(p.Engine);
  auto dump = DumpBin(p.Engine);
  if (!dump) return Errorf("database dump tool not found for engine: %s", p.Engine);
  std::string port = orDefault(p.Port, "3306");
  std::string user = orDefault(p.User, "backup");
  auto dbs = databaseList(p, o, [&]() -> errors::Result<std::vector<std::string>> {
    if (!client) return Fail(Errorf("database client not found for engine: %s", p.Engine));
    auto out = runWithMySQLPass(*client, p.Pass, {"-h", p.Host, "-P", port, "-u", user, "-N", "-e", "SHOW DATABASES"});
    if (!out) return Fail(out.error());
    return mysqlListingNames(*out);
  });
  if (!dbs) return dbs.error();
  if (auto err = osutil::MkdirAll(dayDir, kDirMode)) return err;
  return dumpEach(*dbs, dayDir, hhmmss, "mysqldump", results, [&](const std::string& db) {
    proc::Cmd cmd;
    cmd.program = *dump;
    cmd.args = {"-h", p.Host, "-P", port, "-u", user, "--default-character-set=" + p.Charset,
                "--single-transaction", "--routines", "--triggers", "--", db};
    cmd.env = {{"MYSQL_PWD", p.Pass}};
    return cmd;
  });
}

Error backupPostgres(const Profile& p, const Options& o, const std::string& dayDir, const std::string& hhmmss,
                     std::vector<Result>* results) {
  auto psql = ClientBin("postgresql");
  auto pgDump = DumpBin("postgresql");
  if (!pgDump) return errors::New("PostgreSQL dump tool not found: pg_dump");
  std::string port = orDefault(p.Port, "5432");
  std::string user = orDefault(p.User, "postgres");
  auto dbs = databaseList(p, o, [&]() -> errors::Result<std::vector<std::string>> {
    if (!psql) return Fail(errors::New("PostgreSQL client not found: psql"));
    proc::Cmd cmd;
    cmd.program = *psql;
    cmd.args = {"-h", p.Host, "-p", port, "-U", user, "-d", "postgres", "-At", "-c",
                "SELECT datname FROM pg_database WHERE datistemplate = false AND datname NOT IN ('postgres');"};
    cmd.env = {{"PGPASSWORD", p.Pass}};
    cmd.out = proc::Output::Capture;
    auto res = proc::Run(cmd);
    if (res.err) return Fail(res.err);
    return listingLines(res.out, true);
  });
  if (!dbs) return dbs.error();
  if (auto err = osutil::MkdirAll(dayDir, kDirMode)) return err;
  return dumpEach(*dbs, dayDir, hhmmss, "pg_dump", results, [&](const std::string& db) {
    proc::Cmd cmd;
    cmd.program = *pgDump;
    cmd.args = {"-h", p.Host, "-p", port, "-U", user, "-d", pgDatabaseArg(db), "--no-owner", "--no-privileges"};
    cmd.env = {{"PGPASSWORD", p.Pass}, {"PGSSLMODE", p.SSLMode}};
    return cmd;
  });
}

Error backupSQLServer(const Profile& p, const Options& o, const std::string& dayDir, const std::string& hhmmss,
                      std::vector<Result>* results) {
  auto sqlcmd = ClientBin("sqlserver");
  auto sqlpackage = DumpBin("sqlserver");
  if (!sqlpackage) return errors::New("SQL Server backup requires sqlpackage. Install sqlpackage");
  std::string server = p.Host + "," + orDefault(p.Port, "1433");
  std::string user = orDefault(p.User, "sa");
  auto dbs = databaseList(p, o, [&]() -> errors::Result<std::vector<std::string>> {
    if (!sqlcmd) {
      return Fail(errors::New("SQL Server client not found: sqlcmd. Required to list databases when DB_NAME is empty"));
    }
    proc::Cmd cmd;
    cmd.program = *sqlcmd;
    cmd.args = {"-S", server, "-U", user, "-h", "-1", "-W", "-Q",
                "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE database_id > 4;"};
    cmd.env = {{"SQLCMDPASSWORD", p.Pass}};
    cmd.out = proc::Output::Capture;
    auto res = proc::Run(cmd);
    if (res.err) return Fail(res.err);
    return listingLines(res.out, false);
  });
  if (!dbs) return dbs.error();
  if (auto err = osutil::MkdirAll(dayDir, kDirMode)) return err;
  for (const auto& db : *dbs) {
    if (auto err = checkName(db)) return err;
    // The export tool writes the package itself, through a link too: it is
    // given a file made here, under a partial name that keeps the extension
    // the tool expects.
    osutil::PendingName name(dayDir, db + "_" + hhmmss, ".bacpac", true);
    if (auto err = name.Reserve(createEmpty)) return err;
    const std::string& file = name.Partial();
    // The export tool documents no other way to receive the password; this
    // command line is therefore never shown in any message.
    proc::Cmd cmd;
    cmd.program = *sqlpackage;
    cmd.args = {"/Action:Export",
                "/SourceServerName:" + server,
                "/SourceDatabaseName:" + db,
                "/SourceUser:" + user,
                "/SourcePassword:" + p.Pass,
                "/TargetFile:" + file,
                "/SourceTrustServerCertificate:" + p.TrustServerCertificate};
    cmd.out = proc::Output::Capture;
    cmd.err = proc::Output::Merge;
    cmd.keepLast = kToolMessageLimit;
    auto res = proc::Run(cmd);
    if (res.err) {
      // The empty file made for a tool that wrote nothing (a refused
      // login) is no partial backup; what the tool did write stays.
      Error failed = Errorf("sqlpackage export failed for %s: %w: %s", db, res.err, toolText(res.out));
      if (auto left = osutil::Lstat(file); left && left->isRegular && left->size == 0) {
        if (auto err = osutil::Remove(file)) return Errorf("%w (additionally failed to remove %s: %s)", failed, file, err);
      }
      return failed;
    }
    auto info = osutil::Stat(file);
    if (!info || info->size == 0) return Errorf("SQL Server export failed: %s", file);
    // The export tool may replace the file with one of its own mode.
    if (auto err = osutil::Chmod(file, 0600)) return err;
    auto path = name.Publish();
    if (!path) return path.error();
    results->push_back({db, *path});
  }
  return {};
}

Error backupSQLite(const Profile& p, const Options&, const std::string& dayDir, const std::string& hhmmss,
                   std::vector<Result>* results) {
  auto client = ClientBin("sqlite");
  if (!client) return errors::New("SQLite client not found: sqlite3");
  std::string dbPath = orDefault(p.Path, p.Name);
  if (dbPath.empty()) return errors::New("SQLite backup requires DB_PATH or DB_NAME in the profile");
  auto info = osutil::Stat(dbPath);
  if (!info) return Errorf("SQLite database file not found: %s", dbPath);
  // sqlite3 would wait forever on a pipe and read a device as an empty
  // database.
  if (!info->isRegular) return Errorf("SQLite database is not a regular file: %s", dbPath);
  std::string name = stemOf(dbPath);
  if (auto err = checkName(name)) return err;
  if (auto err = osutil::MkdirAll(dayDir, kDirMode)) return err;
  // sqlite3 copies into an empty file made here (an empty file is an empty
  // database to it), under a partial name of its own.
  osutil::PendingName copyName(dayDir, name + "_" + hhmmss, ".sqlite");
  if (auto err = copyName.Reserve(createEmpty)) return err;
  const std::string& copy = copyName.Partial();

  // The uncompressed copy never outlives the run, whatever happens; nor
  // does a journal that sqlite3 left beside a copy it could not finish.
  // Whatever bears the journals' names beforehand goes too: sqlite3 would
  // write through a link.
  struct RemoveCopy {
    std::string path;
    bool removed = false;
    Error removeJournals() const {
      Error first;
      for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        if (auto err = osutil::RemoveAll(path + suffix); err && !first) first = err;
      }
      return first;
    }
    Error remove() {
      removed = true;
      Error err = removeJournals();
      if (auto copyErr = osutil::RemoveAll(path); copyErr && !err) err = copyErr;
      return err;
    }
    // A run that failed on its way tells its own failure.
    ~RemoveCopy() {
      if (!removed) remove();
    }
  } removeCopy{copy};
  if (auto err = removeCopy.removeJournals()) return err;

  proc::Cmd cmd;
  cmd.program = *client;
  cmd.args = sqliteBackupArgs(dbPath, copy);
  cmd.out = proc::Output::Capture;
  cmd.err = proc::Output::Merge;
  cmd.keepLast = kToolMessageLimit;
  auto res = proc::Run(cmd);
  if (res.err) return Errorf("sqlite3 backup failed: %w: %s", res.err, toolText(res.out));

  auto in = osutil::File::Open(copy);
  if (!in) return in.error();
  osutil::PendingName file(dayDir, name + "_" + hhmmss, ".sqlite.gz");
  osutil::File written;
  if (auto err = gzipToFile([&](char* buf, size_t size) { return in->Read(buf, size); }, file, &written)) return err;
  in->Close();
  if (auto err = verifyGzip(written)) {
    return Errorf("backup verification failed for %s: %w", file.Partial(), err);
  }
  if (auto err = removeCopy.remove()) return Errorf("could not remove the uncompressed copy %s: %w", copy, err);
  auto path = file.Publish();
  if (!path) return path.error();
  results->push_back({name, *path});
  return {};
}

Error Backup(const Profile& profile, const Options& options, std::vector<Result>* results) {
  auto now = Local(Now());
  std::string day = pad(now.year, 4) + pad(now.month, 2) + pad(now.day, 2);
  std::string hhmmss = pad(now.hour, 2) + pad(now.minute, 2) + pad(now.second, 2);
  std::string dayDir = pathutil::Join({options.BackupsDir, options.Domain, "database", options.Profile, day});
  // Each routine settles its tools and databases before it creates the day
  // folder, so a refused profile leaves nothing behind.
  const std::string& e = profile.Engine;
  if (e == "mysql" || e == "mariadb") return backupMySQL(profile, options, dayDir, hhmmss, results);
  if (e == "postgresql") return backupPostgres(profile, options, dayDir, hhmmss, results);
  if (e == "sqlserver") return backupSQLServer(profile, options, dayDir, hhmmss, results);
  if (e == "sqlite") return backupSQLite(profile, options, dayDir, hhmmss, results);
  return Errorf("unsupported database engine: %s", profile.Engine);
}

}  // namespace zun::dbbackup
