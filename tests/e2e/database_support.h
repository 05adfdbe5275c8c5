// Real database servers for the backup tests, started by the tests on
// loopback with their data under a temporary folder: MariaDB (mariadbd) and
// PostgreSQL 15 (as the test account, which PostgreSQL requires), plus the
// helpers the database suites share. The server suites run in their own
// network, mount and process namespaces (netns-run.sh), so a server never
// outlives its test program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "webserver_support.h"

namespace zun::e2e {

// ---- Files ----

// Today's day folder name (local time), as the backups name it.
std::string Today();
// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> Entries(const std::string& dir);
uint32_t Mode(const std::string& path);
// The decompressed content of a gzip file (through gzip -dc).
std::string Gunzip(const std::string& path);
// Sets a path's modification time to the given number of days ago.
void AgeDays(const std::string& path, int days);
// "[INFO] Backing up <engine> database: <db>\n[OK] <file>\n" for each.
std::string BackupLines(const std::string& engine, const std::vector<std::pair<std::string, std::string>>& dbFiles);

// The file "<db>_<HHMMSS><suffix>" of a day folder; "" when there is none.
std::string DayFile(const std::string& dayDir, const std::string& db, const std::string& suffix);

// A command's result; fails the test when it did not succeed.
RunResult MustRun(const std::vector<std::string>& argv, const std::string& input = "");

// A tmpfs of the given size over dir while the object lives; needs a mount
// namespace of the test's own.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& size);
  ~Tmpfs();

 private:
  std::string dir_;
  bool mounted_ = false;
};

// ---- Servers ----

class MariaDB {
 public:
  // Installs the system tables into <dir>/data and starts mariadbd on
  // 127.0.0.1:port with its socket in dir; waits until it answers.
  MariaDB(const std::string& dir, int port);
  ~MariaDB();
  int port;
  std::string socket;
  // Runs SQL as root over the socket; output is tab-separated, no headers.
  RunResult Sql(const std::string& sql, const std::string& db = "") const;
  std::string MustSql(const std::string& sql, const std::string& db = "") const;
  // Loads a compressed dump into the database.
  void Restore(const std::string& gzFile, const std::string& db) const;

 private:
  std::string dir_;
  std::unique_ptr<Background> server_;
};

class Postgres {
 public:
  // initdb into <dir>/data as the test account, password login for TCP,
  // started on 127.0.0.1:port; the superuser "postgres" gets the password.
  Postgres(const std::string& dir, int port, const std::string& password);
  ~Postgres();
  int port;
  std::string socketDir;
  RunResult Sql(const std::string& sql, const std::string& db = "postgres") const;
  std::string MustSql(const std::string& sql, const std::string& db = "postgres") const;
  void Restore(const std::string& gzFile, const std::string& db) const;

 private:
  std::string dir_;
};

// One server for a whole test program, started before its first test when
// the program runs in its own namespaces as root; Get() is null otherwise
// and the tests skip.
template <class Server>
class SharedServer : public ::testing::Environment {
 public:
  using Factory = std::function<Server*(const std::string& dir)>;
  explicit SharedServer(Factory make) : make_(std::move(make)) {}
  void SetUp() override {
    if (!InOwnNamespaces() || !CanRunAsTestUser()) return;
    dir_ = std::make_unique<Sandbox>();
    server_.reset(make_(dir_->root));
  }
  void TearDown() override {
    server_.reset();
    dir_.reset();
  }
  Server* Get() const { return server_.get(); }

 private:
  Factory make_;
  std::unique_ptr<Sandbox> dir_;
  std::unique_ptr<Server> server_;
};

}  // namespace zun::e2e
