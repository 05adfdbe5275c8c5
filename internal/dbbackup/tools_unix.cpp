// Where the database programs live on unix systems: names on the search
// path, then the usual package and Homebrew locations.
#include "dbbackup.h"

namespace zun::dbbackup {

namespace {

// The three common prefixes, each followed by the program name.
std::vector<std::string> prefixed(const std::string& name) {
  // For example, prefixed("psql") gives /usr/bin/psql, /usr/local/bin/psql and
  // /opt/homebrew/bin/psql.
  return {"/usr/bin/" + name, "/usr/local/bin/" + name, "/opt/homebrew/bin/" + name};
}

}  // namespace

// Returns the program names to find on the search path, then the fixed paths that findTool tries
// in order. An id it does not know gives two empty lists.
ToolCandidates toolCandidates(std::string_view id) {
  if (id == "mysql-dump") {
    // MariaDB's dump tool and mysqlpump are accepted as well, both tried after mysqldump, on the
    // path and in each folder.
    return {{"mysqldump", "mariadb-dump", "mysqlpump"},
            {"/usr/bin/mysqldump", "/usr/sbin/mysqldump", "/usr/local/bin/mysqldump", "/usr/local/mysql/bin/mysqldump",
             "/opt/homebrew/bin/mysqldump", "/usr/bin/mariadb-dump", "/usr/local/bin/mariadb-dump",
             "/opt/homebrew/bin/mariadb-dump", "/usr/bin/mysqlpump", "/usr/local/bin/mysqlpump",
             "/opt/homebrew/bin/mysqlpump"}};
  }
  if (id == "mysql-client") {
    // The general client id also accepts mariadb. MySQLClientBin relies on "mysql-client-only",
    // below, for mysql alone.
    return {{"mysql", "mariadb"},
            {"/usr/bin/mysql", "/usr/sbin/mysql", "/usr/local/bin/mysql", "/usr/local/mysql/bin/mysql",
             "/opt/homebrew/bin/mysql", "/usr/bin/mariadb", "/usr/local/bin/mariadb", "/opt/homebrew/bin/mariadb"}};
  }
  if (id == "mysql-client-only") {
    return {{"mysql"},
            {"/usr/bin/mysql", "/usr/sbin/mysql", "/usr/local/bin/mysql", "/usr/local/mysql/bin/mysql",
             "/opt/homebrew/bin/mysql"}};
  }
  if (id == "mysql-server") {
    // The server program usually lives in sbin, so those paths come first, then the Homebrew
    // formula folder.
    return {{"mysqld"},
            {"/usr/sbin/mysqld", "/usr/bin/mysqld", "/usr/local/bin/mysqld", "/usr/local/mysql/bin/mysqld",
             "/opt/homebrew/bin/mysqld", "/opt/homebrew/opt/mysql/bin/mysqld"}};
  }
  if (id == "mariadb-client") return {{"mariadb"}, prefixed("mariadb")};
  if (id == "mariadb-server") {
    return {{"mariadbd"},
            {"/usr/sbin/mariadbd", "/usr/bin/mariadbd", "/usr/local/bin/mariadbd", "/opt/homebrew/bin/mariadbd",
             "/opt/homebrew/opt/mariadb/bin/mariadbd"}};
  }
  if (id == "postgres-client") return {{"psql"}, prefixed("psql")};
  if (id == "postgres-dump") return {{"pg_dump"}, prefixed("pg_dump")};
  if (id == "sqlite-client") return {{"sqlite3"}, prefixed("sqlite3")};
  // The newer mssql-tools18 folder is tried before the older mssql-tools.
  if (id == "sqlserver-client") {
    return {{"sqlcmd"},
            {"/opt/mssql-tools18/bin/sqlcmd", "/opt/mssql-tools/bin/sqlcmd", "/usr/bin/sqlcmd", "/usr/local/bin/sqlcmd",
             "/opt/homebrew/bin/sqlcmd"}};
  }
  if (id == "sqlserver-dump") return {{"sqlpackage"}, prefixed("sqlpackage")};
  if (id == "redis-client") return {{"redis-cli"}, prefixed("redis-cli")};
  if (id == "redis-server") return {{"redis-server"}, prefixed("redis-server")};
  // An unknown id falls through to empty candidates, so findTool gives nullopt.
  return {};
}

}  // namespace zun::dbbackup
