// Where the database programs live on Windows: each name with ".exe" and
// bare on the search path, then the install folders of the usual packages.
// Each tool names one program only: the MySQL tools do not fall back to
// MariaDB's here.
#include "dbbackup.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::dbbackup {

namespace {

// Chocolatey installs its shims here whatever ProgramFiles says.
constexpr const char* kChocolateyBin = "C:\\ProgramData\\chocolatey\\bin";

std::vector<std::string> searchNames(const std::string& name) { return {name + ".exe", name}; }

}  // namespace

ToolCandidates toolCandidates(std::string_view id) {
  // Read at every lookup: an installer may move it while we run.
  std::string base = osutil::Getenv("ProgramFiles");
  if (base.empty()) base = "C:\\Program Files";
  const std::string mysql = pathutil::Join({base, "MySQL", "MySQL Server 8.0", "bin"});
  const std::string postgres = pathutil::Join({base, "PostgreSQL", "16", "bin"});
  const std::string dac = pathutil::Join({base, "Microsoft SQL Server", "160", "DAC", "bin"});
  const std::string sqlTools =
      pathutil::Join({base, "Microsoft SQL Server", "Client SDK", "ODBC", "170", "Tools", "Binn"});
  auto in = [](const std::string& dir, const char* file) { return pathutil::Join({dir, file}); };

  if (id == "mysql-dump") {
    return {searchNames("mysqldump"), {in(mysql, "mysqldump.exe"), in(kChocolateyBin, "mysqldump.exe")}};
  }
  if (id == "mysql-client" || id == "mysql-client-only") {
    return {searchNames("mysql"), {in(mysql, "mysql.exe"), in(kChocolateyBin, "mysql.exe")}};
  }
  if (id == "mysql-server") return {searchNames("mysqld"), {in(mysql, "mysqld.exe")}};
  if (id == "mariadb-client") return {searchNames("mariadb"), {in(kChocolateyBin, "mariadb.exe")}};
  if (id == "mariadb-server") return {searchNames("mariadbd"), {in(kChocolateyBin, "mariadbd.exe")}};
  if (id == "postgres-client") {
    return {searchNames("psql"), {in(postgres, "psql.exe"), in(kChocolateyBin, "psql.exe")}};
  }
  if (id == "postgres-dump") {
    return {searchNames("pg_dump"), {in(postgres, "pg_dump.exe"), in(kChocolateyBin, "pg_dump.exe")}};
  }
  if (id == "sqlite-client") return {searchNames("sqlite3"), {in(kChocolateyBin, "sqlite3.exe")}};
  // The SQL Server tools install their command-line client in upper case.
  if (id == "sqlserver-client") return {searchNames("sqlcmd"), {in(sqlTools, "SQLCMD.EXE")}};
  if (id == "sqlserver-dump") return {searchNames("sqlpackage"), {in(dac, "sqlpackage.exe")}};
  if (id == "redis-client") return {searchNames("redis-cli"), {in(kChocolateyBin, "redis-cli.exe")}};
  if (id == "redis-server") return {searchNames("redis-server"), {in(kChocolateyBin, "redis-server.exe")}};
  return {};
}

}  // namespace zun::dbbackup
