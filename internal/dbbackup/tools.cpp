// Finding the database programs through the one table of tool ids.
#include "internal.h"
#include "osutil/osutil.h"
#include "strfmt/strfmt.h"

namespace zun::dbbackup {

namespace {

// Empty unless a test sets it, so fixed paths are used as written. With root "/t", "/usr/bin/psql"
// is looked up as "/t/usr/bin/psql".
std::string& fixedPathRoot() {
  static std::string root;
  return root;
}

// MySQL and MariaDB share one family of programs; SQLite's client is also
// its dump tool.
std::string_view clientToolFor(std::string_view engine) {
  // Any other engine yields an empty id, which ClientBin turns into nullopt without a lookup.
  if (engine == "mysql" || engine == "mariadb") return "mysql-client";
  if (engine == "postgresql") return "postgres-client";
  if (engine == "sqlserver") return "sqlserver-client";
  if (engine == "sqlite") return "sqlite-client";
  return "";
}

std::string_view dumpToolFor(std::string_view engine) {
  if (engine == "mysql" || engine == "mariadb") return "mysql-dump";
  if (engine == "postgresql") return "postgres-dump";
  if (engine == "sqlserver") return "sqlserver-dump";
  // SQLite's dump tool is its client, so both tables give the same id.
  if (engine == "sqlite") return "sqlite-client";
  return "";
}

}  // namespace

void setFixedPathRootForTest(const std::string& root) { fixedPathRoot() = root; }

// Every name is tried on the search path before any fixed path, each list in its own order, and
// the first hit wins. An unknown id has empty lists and gives nullopt.
std::optional<std::string> findTool(std::string_view id) {
  ToolCandidates c = toolCandidates(id);
  for (const auto& name : c.names) {
    if (auto path = osutil::Which(name); !path.empty()) return path;
  }
  for (const auto& fixed : c.paths) {
    std::string path = fixedPathRoot() + fixed;
    if (osutil::IsExecutableFile(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> ClientBin(std::string_view engine) {
  auto id = clientToolFor(engine);
  if (id.empty()) return std::nullopt;
  return findTool(id);
}

std::optional<std::string> DumpBin(std::string_view engine) {
  auto id = dumpToolFor(engine);
  if (id.empty()) return std::nullopt;
  return findTool(id);
}

// This id accepts only a program called mysql, unlike "mysql-client".
std::optional<std::string> MySQLClientBin() { return findTool("mysql-client-only"); }

std::optional<std::string> MySQLServerBin() { return findTool("mysql-server"); }

// The server program is preferred, and the client is the fallback.
std::optional<std::string> MariaDBBin() {
  if (auto server = findTool("mariadb-server")) return server;
  return findTool("mariadb-client");
}

std::optional<std::string> RedisBin() {
  if (auto server = findTool("redis-server")) return server;
  return findTool("redis-client");
}

std::string DetectEngine() {
  if (auto client = findTool("mysql-client")) {
    proc::Cmd cmd;
    cmd.program = *client;
    cmd.args = {"--version"};
    cmd.out = proc::Output::Capture;
    cmd.err = proc::Output::Merge;
    auto res = proc::Run(cmd);
    // Output is captured with stderr merged and lowercased. Any "mariadb" in it means MariaDB.
    // Otherwise the answer is MySQL, even when the run fails and prints nothing. A MySQL client
    // found first hides every other engine.
    return strfmt::ToLower(res.out).find("mariadb") != std::string::npos ? "MariaDB" : "MySQL";
  }
  if (findTool("postgres-client")) return "PostgreSQL";
  if (findTool("sqlserver-client")) return "SQL Server";
  if (findTool("sqlite-client")) return "SQLite";
  return "Unknown";
}

}  // namespace zun::dbbackup
