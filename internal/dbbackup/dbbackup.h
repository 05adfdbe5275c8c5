// Database backups: finding the engines' command-line tools, the per-profile
// connection settings, streamed and verified compressed dumps, and the
// retention of old day folders.
//
// Entry points: the tool lookup (one table of tool ids: names on the search
// path, then fixed install folders; tools_<platform>.cpp),
// LoadProfile/CreateProfile (configs/database/<profile>.env, 0600, created
// exclusively), Backup (MySQL/MariaDB, PostgreSQL, SQL Server, SQLite),
// ApplyRetention.
//
// Invariants:
// - Tools are found and databases listed before the day folder is made; a
//   database name that is no file name stops the run.
// - Each dump streams from the tool into gzip while a second thread reads the
//   written file back as it grows; the file is written under its partial name
//   and renamed to its final one (never replacing) only when whole, read back
//   and its tool ended well. A tool that fails before writing leaves no file.
// - zlib counts its input in 32 bits, so a piece goes to it in parts of at
//   most 1 GiB. Retention runs only after a run without error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace zun::dbbackup {

// ---- Tool lookup ----

struct ToolCandidates {
  std::vector<std::string> names;  // looked up on the search path, in order
  std::vector<std::string> paths;  // fixed install paths, tried after all names
};

// The names and fixed paths of a tool id; both empty for an unknown id.
ToolCandidates toolCandidates(std::string_view id);
// The full path of the tool: a name on the search path first, else the first
// executable fixed path. Nothing is remembered between calls.
std::optional<std::string> findTool(std::string_view id);

std::optional<std::string> ClientBin(std::string_view engine);
std::optional<std::string> DumpBin(std::string_view engine);
std::optional<std::string> MySQLClientBin();
std::optional<std::string> MySQLServerBin();
std::optional<std::string> MariaDBBin();
std::optional<std::string> RedisBin();
// "MySQL", "MariaDB", "PostgreSQL", "SQL Server", "SQLite" or "Unknown".
std::string DetectEngine();

// ---- Profiles ----

struct Profile {
  std::string Engine;
  std::string Host;
  std::string Port;
  std::string Name;
  std::string User;
  std::string Pass;
  std::string Charset;
  std::string Path;
  std::string SSLMode;
  std::string Encrypt;
  std::string TrustServerCertificate;
};

// The commented file that `database add` writes for a new profile.
extern const std::string_view ProfileTemplate;

std::string ProfilePath(const std::string& configsDir, const std::string& profile);
errors::Result<Profile> LoadProfile(const std::string& path);
std::string NormalizeEngine(const std::string& value);
std::string orDefault(const std::string& value, const std::string& def);
// Writes the template to path, mode 0600, only when nothing (not even a
// link) is there. Returns true when it wrote the file; an existing entry, or
// one whose existence cannot be determined, is left alone.
errors::Result<bool> CreateProfile(const std::string& path);

// ---- Dumps and retention ----

struct Options {
  std::string Domain;
  std::string Profile;
  std::string BackupsDir;
  std::string Database;  // the one database to save, or empty
  int RetentionDays = 0;
};

// One written backup file.
struct Result {
  std::string Database;
  std::string Path;
};

// One backup run. Results are appended in the order the files were
// completed, also those finished before a failure.
Error Backup(const Profile& profile, const Options& options, std::vector<Result>* results);
// Deletes the profile's day folders last changed before the period.
Error ApplyRetention(const std::string& backupsDir, const std::string& domain, const std::string& profile, int days);

}  // namespace zun::dbbackup
