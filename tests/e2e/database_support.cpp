/*
 * Runs helper commands through proc::Run with captured output, and builds throw-away MariaDB and
 * PostgreSQL servers and file checks on top of that. The server constructors prepare a data
 * folder, run each setup step through mustSetUp and start the server, so a failed step throws and
 * no server object exists. Sql, MustSql and Restore then talk to the running server through its
 * client over the local socket. Entries returns names in sorted order, which DayFile relies on
 * when it picks its first match.
 */
#include "database_support.h"

#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "proc/proc.h"
#include "webserver_support.h"

namespace zun::e2e {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

// Stdin gets bytes only when input is non-empty. When the program could not start at all, err
// carries the start failure message instead of stderr.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::vector<std::pair<std::string, std::string>>& env = {}) {
  proc::Cmd c;
  c.program = argv.at(0);
  c.args.assign(argv.begin() + 1, argv.end());
  c.env = env;
  if (!input.empty()) {
    c.in = proc::Input::Bytes;
    c.input = input;
  }
  c.out = proc::Output::Capture;
  c.err = proc::Output::Capture;
  auto r = proc::Run(c);
  RunResult res{r.out, r.errText, r.exitCode};
  if (!r.started) res.err = r.err.Message();
  return res;
}

// Throws instead of failing an expectation, so a broken setup step stops the server constructor.
// The message joins argv with spaces, as in "chown -R user: dir failed: " followed by the output.
void mustSetUp(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + r.out + r.err);
  }
}

}  // namespace

std::string Today() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[16];
  // The eight digits of "%Y%m%d" plus the terminating NUL fit easily in 16 bytes.
  strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload turns a missing folder into an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

uint32_t Mode(const std::string& path) {
  struct stat st {};
  // lstat reports a link's own mode, not its target's. A failed call returns 0.
  if (lstat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky, so
  // 0100600 becomes 0600.
  return st.st_mode & 07777;
}

std::string Gunzip(const std::string& path) {
  auto r = run({"gzip", "-dc", path});
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  return r.out;
}

void AgeDays(const std::string& path, int days) {
  // Sets the time relative to now, so 8 days means 192 hours ago.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

std::string BackupLines(const std::string& engine, const std::vector<std::pair<std::string, std::string>>& dbFiles) {
  std::string text;
  for (const auto& [db, file] : dbFiles) text += "[INFO] Backing up " + engine + " database: " + db + "\n[OK] " + file + "\n";
  return text;
}

RunResult MustRun(const std::vector<std::string>& argv, const std::string& input) {
  auto r = run(argv, input);
  // Records a non-fatal failure and still returns the result so the caller can inspect it.
  EXPECT_EQ(r.status, 0) << argv.at(0) << ": " << r.out << r.err;
  return r;
}

Tmpfs::Tmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
  fs::create_directories(dir);
  auto r = run({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir});
  // Remembered so the destructor unmounts only what this object mounted.
  mounted_ = r.status == 0;
  EXPECT_TRUE(mounted_) << r.err;
}

Tmpfs::~Tmpfs() {
  if (mounted_) run({"umount", dir_});
}

// ---- MariaDB ----

MariaDB::MariaDB(const std::string& dir, int p) : port(p), socket(dir + "/mysqld.sock"), dir_(dir) {
  // Created before the install because the tuning options name this folder as tmpdir.
  fs::create_directories(dir + "/tmp");
  // Small logs and no flushing: a throw-away server that starts fast. Its
  // temporary tables in a folder of its own: the names it gives them in
  // the shared /tmp meet another server's started at the same time.
  std::vector<std::string> tuning = {"--innodb-log-file-size=8M", "--innodb-buffer-pool-size=64M",
                                     "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0",
                                     "--tmpdir=" + dir + "/tmp"};
  std::vector<std::string> install = {"mariadb-install-db", "--no-defaults", "--datadir=" + dir + "/data",
                                      "--user=root", "--auth-root-authentication-method=normal", "--skip-test-db"};
  install.insert(install.end(), tuning.begin(), tuning.end());
  mustSetUp(install);
  std::vector<std::string> argv = {"mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + dir + "/data",
                                   "--socket=" + socket,
                                   "--port=" + std::to_string(port),
                                   "--bind-address=127.0.0.1",
                                   "--skip-name-resolve",
                                   "--user=root",
                                   "--pid-file=" + dir + "/mysqld.pid",
                                   "--log-error=" + dir + "/error.log"};
  argv.insert(argv.end(), tuning.begin(), tuning.end());
  server_ = std::make_unique<Background>(argv);
  // Polls a trivial query until it succeeds. If the limit passes first, the server's error log
  // goes into the exception.
  if (!WaitUntil([&] { return Sql("SELECT 1").status == 0; }, 60000)) {
    throw std::runtime_error("mariadbd did not start: " + ReadFile(dir + "/error.log"));
  }
}

MariaDB::~MariaDB() { server_.reset(); }

RunResult MariaDB::Sql(const std::string& sql, const std::string& db) const {
  // -N -B print rows without column names, tab-separated. A database is selected only when one is
  // given.
  std::vector<std::string> argv = {"mariadb", "--no-defaults", "-uroot", "-S", socket, "-N", "-B", "-e", sql};
  if (!db.empty()) argv.push_back("--database=" + db);
  return run(argv);
}

std::string MariaDB::MustSql(const std::string& sql, const std::string& db) const {
  auto r = Sql(sql, db);
  EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
  return r.out;
}

void MariaDB::Restore(const std::string& gzFile, const std::string& db) const {
  // The file, socket and database go in as $1 to $3, so the shell does not split them or read
  // their quotes.
  MustRun({"sh", "-c", "gzip -dc \"$1\" | mariadb --no-defaults -uroot -S \"$2\" --database=\"$3\"", "sh", gzFile, socket, db});
}

// ---- PostgreSQL ----

Postgres::Postgres(const std::string& dir, int p, const std::string& password)
    : port(p), socketDir(dir + "/run"), dir_(dir) {
  fs::create_directories(socketDir);
  std::string pwfile = dir + "/pw";
  {
    // The inner scope closes the stream, so the password is written out before initdb reads the
    // file.
    std::ofstream(pwfile) << password << "\n";
  }
  // The trailing ":" gives the account's login group. The chown must come first because initdb and
  // pg_ctl run as that account and need to write under dir.
  mustSetUp({"chown", "-R", std::string(kTestUser) + ":", dir});
  auto asTestUser = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"runuser", "-u", kTestUser, "--"});
    return argv;
  };
  // Socket logins are trusted, so Sql and Restore need no password. TCP logins need the scram
  // password, which the backups under test use.
  mustSetUp(asTestUser({std::string(kPgBin) + "/initdb", "-D", dir + "/data", "-U", "postgres", "--pwfile=" + pwfile,
                        "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "-E", "UTF8",
                        "--locale=C.UTF-8"}));
  // -w waits until the server accepts connections. -k places the socket in socketDir, which Sql
  // and Restore pass as -h.
  mustSetUp(asTestUser({std::string(kPgBin) + "/pg_ctl", "-D", dir + "/data", "-l", dir + "/server.log", "-w", "-o",
                        "-p " + std::to_string(port) + " -k " + socketDir +
                            " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off",
                        "start"}));
}

Postgres::~Postgres() {
  // Immediate mode stops without waiting for open sessions. The result is ignored.
  run({"runuser", "-u", kTestUser, "--", std::string(kPgBin) + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate",
       "-w", "stop"});
}


// The database goes in PGDATABASE, which psql never reads as connection
// settings (a "-d" value holding "=" it would).
RunResult Postgres::Sql(const std::string& sql, const std::string& db) const {
  // -At prints one unaligned value per row with no headers. ON_ERROR_STOP makes any failing
  // statement end psql with a non-zero status.
  return run({std::string(kPgBin) + "/psql", "-X", "-h", socketDir, "-p", std::to_string(port), "-U", "postgres", "-At",
              "-v", "ON_ERROR_STOP=1", "-c", sql},
             "", {{"PGDATABASE", db}});
}

std::string Postgres::MustSql(const std::string& sql, const std::string& db) const {
  auto r = Sql(sql, db);
  EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
  return r.out;
}

void Postgres::Restore(const std::string& gzFile, const std::string& db) const {
  // Output goes to /dev/null, so only the exit status and stderr reach the check.
  auto r = run({"sh", "-c",
                "gzip -dc \"$1\" | " + std::string(kPgBin) +
                    "/psql -X -q -v ON_ERROR_STOP=1 -h \"$2\" -p \"$3\" -U postgres >/dev/null",
                "sh", gzFile, socketDir, std::to_string(port)},
               "", {{"PGDATABASE", db}});
  EXPECT_EQ(r.status, 0) << gzFile << ": " << r.err;
}

std::string DayFile(const std::string& dayDir, const std::string& db, const std::string& suffix) {
  for (const auto& name : Entries(dayDir)) {
    if (name.starts_with(db + "_") && name.ends_with(suffix) &&
        name.size() == db.size() + std::string("_HHMMSS").size() + suffix.size()) {
      return dayDir + "/" + name;
    }
  }
  return "";
}

}  // namespace zun::e2e
