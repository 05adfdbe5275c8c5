// Database profiles: configs/database/<profile>.env in the key=value format
// of the configuration file.
#include <cerrno>

#include "config/config.h"
#include "internal.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"

namespace zun::dbbackup {

// This is the body of each new profile. Its keys are the ones LoadProfile reads, and both engine
// keys name the same engine.
const std::string_view ProfileTemplate =
    "# Supported engines: mysql, mariadb, postgresql, sqlserver, sqlite\n"
    "DB_ENGINE=mysql\n"
    "# Backward-compatible alias. DB_ENGINE takes precedence.\n"
    "DB_TYPE=mysql\n"
    "\n"
    "DB_HOST=127.0.0.1\n"
    "DB_PORT=3306\n"
    "DB_NAME=\n"
    "DB_USER=backup\n"
    "DB_PASS=\n"
    "DB_CHARSET=utf8mb4\n"
    "\n"
    "# SQLite only\n"
    "DB_PATH=\n"
    "\n"
    "# PostgreSQL optional\n"
    "DB_SSLMODE=prefer\n"
    "\n"
    "# SQL Server optional\n"
    "DB_ENCRYPT=false\n"
    "DB_TRUST_SERVER_CERTIFICATE=true\n";

// For configsDir "/c" and profile "shop", this gives /c/database/shop.env.
std::string ProfilePath(const std::string& configsDir, const std::string& profile) {
  return pathutil::Join({configsDir, "database", profile + ".env"});
}

// A key that is missing and a key set to an empty value both take the default.
std::string orDefault(const std::string& value, const std::string& def) { return value.empty() ? def : value; }

// Only these exact spellings are mapped. Any other value, such as "MariaDb" or an unknown engine,
// is returned unchanged.
std::string NormalizeEngine(const std::string& value) {
  static const std::pair<const char*, const char*> forms[] = {
      {"mysql", "mysql"},           {"MYSQL", "mysql"},           {"Mysql", "mysql"},
      {"mariadb", "mariadb"},       {"MariaDB", "mariadb"},       {"maria-db", "mariadb"},
      {"postgresql", "postgresql"}, {"PostgreSQL", "postgresql"}, {"postgres", "postgresql"},
      {"pgsql", "postgresql"},      {"sqlserver", "sqlserver"},   {"SQLServer", "sqlserver"},
      {"sql-server", "sqlserver"},  {"mssql", "sqlserver"},       {"sqlite", "sqlite"},
      {"SQLite", "sqlite"},         {"sqlite3", "sqlite"},
  };
  for (const auto& [form, engine] : forms) {
    if (value == form) return engine;
  }
  return value;
}

errors::Result<Profile> LoadProfile(const std::string& path) {
  auto kv = config::ParseKV(path);
  if (!kv) return Fail(kv.error());
  auto get = [&](const char* key) {
    auto it = kv->find(key);
    return it == kv->end() ? std::string() : it->second;
  };
  Profile p;
  // DB_ENGINE wins, then DB_TYPE, then mysql. With DB_ENGINE empty and DB_TYPE=postgres, the
  // result is "postgresql".
  p.Engine = NormalizeEngine(orDefault(orDefault(get("DB_ENGINE"), get("DB_TYPE")), "mysql"));
  p.Host = orDefault(get("DB_HOST"), "127.0.0.1");
  // Port, name, user, password, path and encrypt have no default and stay empty when unset.
  p.Port = get("DB_PORT");
  p.Name = get("DB_NAME");
  p.User = get("DB_USER");
  p.Pass = get("DB_PASS");
  p.Charset = orDefault(get("DB_CHARSET"), "utf8mb4");
  p.Path = get("DB_PATH");
  p.SSLMode = orDefault(get("DB_SSLMODE"), "prefer");
  p.Encrypt = get("DB_ENCRYPT");
  p.TrustServerCertificate = orDefault(get("DB_TRUST_SERVER_CERTIFICATE"), "true");
  return p;
}

Error createExclusive(const std::string& path, std::string_view data, uint32_t mode) {
  auto f = osutil::File::CreateNew(path, mode);
  if (!f) return f.error();
  // The close runs even after a failed write. The write error is the one kept.
  Error err = f->Write(data);
  Error closeErr = f->Close();
  if (!err) err = closeErr;
  if (!err) return {};
  // The file is this call's own: one it could not finish is removed, not
  // left to be read later as a whole one.
  if (auto left = osutil::Remove(path)) return Errorf("%w (additionally failed to remove %s: %s)", err, path, left);
  return err;
}

// Returns true only when this call wrote the template. Any existing entry gives false, including a
// dangling link, since Lstat does not follow links. An Lstat error other than not-exist also gives
// false rather than an error.
errors::Result<bool> CreateProfile(const std::string& path) {
  auto existing = osutil::Lstat(path);
  if (existing || !errors::IsNotExist(existing.error())) return false;
  // Exclusive creation: a file or link that appeared since the check is
  // never written through or replaced.
  if (auto err = createExclusive(path, ProfileTemplate, 0600)) {
    // A file created between the check and the creation is treated as already there.
    if (errors::IsErrno(err, EEXIST)) return false;
    return Fail(err);
  }
  return true;
}

}  // namespace zun::dbbackup
