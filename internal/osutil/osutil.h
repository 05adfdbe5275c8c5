// The one place that touches the operating system for files, users and
// elevation: plain file-system calls, atomic and privileged writes with their
// sudo fallbacks, the run's single consent question, ownership, program
// lookup and terminal detection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "proc/proc.h"

namespace zun::osutil {

// The hint carried by failed privileged operations.
inline constexpr std::string_view kSudoHint = "Re-run with sudo, or as a user that can sudo.";

// ---- Plain file-system calls (errors read "<op> <path>: <reason>") ----

struct FileInfo {
  uint32_t mode = 0;  // permission bits (07777)
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;
  bool isCharDevice = false;
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct DirEntry {
  std::string name;
  bool isDir = false;      // the entry itself, links not followed
  bool isSymlink = false;
  bool isRegular = false;
};

Result<FileInfo> Stat(const std::string& path);   // follows symbolic links
Result<FileInfo> Lstat(const std::string& path);  // does not
Result<std::string> ReadFile(const std::string& path);
// Entries sorted by name, "." and ".." left out.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
Error MkdirAll(const std::string& path, uint32_t mode);
Error Remove(const std::string& path);     // a file, link or empty folder
Error RemoveAll(const std::string& path);  // a missing path is no error
Error Symlink(const std::string& target, const std::string& link);
// Writes directly (create or truncate); not atomic.
Error WriteFile(const std::string& path, std::string_view data, uint32_t mode);
std::string Getenv(const char* name);

// ---- Users ----

struct User {
  std::string name;
  std::string uid;  // decimal text, as the account database gives it
  std::string gid;
  std::string home;
};
Result<User> LookupUser(const std::string& name);
// The account of this process's real user id.
Result<User> CurrentUser();
// The name of the group with the decimal id.
Result<std::string> LookupGroupName(const std::string& gid);
uint32_t Getuid();
uint32_t Geteuid();

// ---- Atomic and privileged routines ----

Error EnsureDir(const std::string& dir);
Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode);
Error WriteFilePrivileged(const std::string& path, std::string_view data);
Result<std::string> ReadFilePrivileged(const std::string& path);
Error RemoveFilePrivileged(const std::string& path);
bool IsWritableDir(const std::string& dir);
struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
Result<Owner> FileOwner(const std::string& path);
Error Chown(const std::string& path, uint32_t uid, uint32_t gid);
Error ClaimOwnership(const std::string& dir);
Error EnsureOwnedBy(const std::string& path, const std::string& user);

// ---- Elevation ----

bool IsSudoElevated();
bool IsRoot();
bool IsElevated();
// The consent question; answers yes (true) or no. Installed once per run.
void SetElevationPrompt(std::function<bool(const std::string& reason)> prompt);
// The command that runs the program with root rights: the program itself
// when already root, else "sudo <program> <args...>" after the run's one
// consent question. Streams are the null device until the caller sets them.
Result<proc::Cmd> SudoCommand(const std::string& program, const std::vector<std::string>& args);

// ---- Programs ----

bool Exists(const std::string& name);
std::string Which(const std::string& name);
std::string FindBinary(const std::string& name, const std::vector<std::string>& fallbacks);
bool IsExecutableFile(const std::string& path);
std::string FirstLine(std::string_view text);
std::string RunVersion(const std::string& program, const std::vector<std::string>& args);

// ---- Terminals ----

// A character device counts as a terminal; false when fd cannot be examined.
bool IsTerminal(int fd);

}  // namespace zun::osutil
