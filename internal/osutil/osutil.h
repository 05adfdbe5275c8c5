// The one place that touches the operating system for files, users and
// elevation: plain file-system calls, atomic and privileged writes with their
// fallbacks (sudo and the run's single consent question on unix; one plain
// retry on Windows, which never elevates itself), ownership, program lookup
// and terminal detection. file.h (File, Folder), follow.h (read-back while
// writing), stream.h (writers, line reader) and identity.h hold the rest.
//
// Entry points: WriteFileAtomic, WriteFilePrivileged, RemoveTreesPrivileged,
// ReadRegularFile, RenameNoReplace, PendingName, MkdirTemp, FindSystemProgram
// (the search path, then the sbin folders an ordinary account lacks),
// RunVersion, ListenTCP, DialLocal, CurrentUnixUser.
//
// Invariants:
// - With root rights every call that acts on a path is rootstep's; nothing
//   here follows another account's link as root.
// - An atomic write goes to a locked .zun-tmp-* file in the target's folder
//   held open, is synced, given its mode and renamed over the target; a
//   rewrite keeps the replaced file's owner and (without a fixed mode) its
//   mode. Temporary files no writer holds locked are a killed run's and are
//   removed by the next write there.
// - A folder or other non-regular file at a write's target is an error; reads
//   of settings and records take regular files only, and an open never blocks
//   on a pipe.
// - File::Create sets the mode exactly, refuses a link and empties an existing
//   file only once it is known to be a regular one; Folder acts on its entries
//   only, and Folder::Exchange swaps two entries in one step or, where the
//   system cannot, in three renames each undone on failure (RecoverExchange
//   puts back what a killed exchange left).
// - osutil::RenameNoReplace never replaces an existing name (renameat2 with
//   RENAME_NOREPLACE, else a hard link whose old name is then removed).
// - The standard-output writer keeps its first failed write; a standard-input
//   line over 64 KiB ends the input with a failure (LineReader::Failure).
//
// On Windows private files get a protected access list (the user, SYSTEM,
// Administrators) instead of mode 0600 (security_windows.h), and the workspace
// root stops inheriting (SecureWorkspaceRoot).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "proc/proc.h"
#include "rootstep/rootstep.h"

namespace zun::osutil {

// The sentence that privilege-related errors and warnings end with.
inline constexpr std::string_view kElevationHint = rootstep::kElevationHint;
// The name the hint had when only the unix build existed.
inline constexpr std::string_view kSudoHint = kElevationHint;

// ---- Plain file-system calls (errors read "<op> <path>: <reason>") ----

struct FileInfo {
  uint32_t mode = 0;  // permission bits (07777)
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;
  bool isCharDevice = false;
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch
  int64_t mtimeNanos = 0;  // and the nanoseconds within that second
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t nlink = 0;  // hard links to the file
  uint64_t dev = 0;    // the file system it lives on
  uint64_t ino = 0;    // its number there (0 where the system gives none)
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
// Creates the folder and its missing parents; each folder it creates gets
// exactly mode, whatever the umask.
Error MkdirAll(const std::string& path, uint32_t mode);
Error Remove(const std::string& path);  // a file, link or empty folder

// Something a tree removal could not remove: a file, or a folder that stays
// with what is left in it.
using Leftover = rootstep::Leftover;
// Removes the path and everything under it (a link itself, never its
// target). Walks with descriptors, so depth is no limit; goes on past what
// it cannot remove and returns that. A missing path is no error.
std::vector<Leftover> RemoveTree(const std::string& path);
// RemoveTree, returning the first failure only.
Error RemoveAll(const std::string& path);
Error Symlink(const std::string& target, const std::string& link);
// Writes directly (create or truncate); not atomic. A file it creates gets
// exactly mode, whatever the umask, and is removed again when its content
// could not be written whole.
Error WriteFile(const std::string& path, std::string_view data, uint32_t mode);
// An environment variable as UTF-8 text; "" when unset.
std::string Getenv(const char* name);
// The user's home folder: HOME on unix, USERPROFILE on Windows.
std::string HomeDir();
// The folder for temporary files when TMPDIR says nothing: "/tmp" on unix,
// the one the system names for the user on Windows.
std::string SystemTempDir();

// ---- Users ----

struct User {
  std::string name;
  std::string uid;  // decimal text, as the account database gives it
  std::string gid;
  std::string home;
};
Result<User> LookupUser(const std::string& name);
// The account with the decimal user id.
Result<User> LookupUserID(const std::string& uid);
// The account of this process's real user id.
Result<User> CurrentUser();
// The name of the group with the decimal id.
Result<std::string> LookupGroupName(const std::string& gid);
#ifndef _WIN32
// The decimal id of the group with the name.
Result<std::string> LookupGroupID(const std::string& name);
uint32_t Getuid();
#endif

// The account that services, pools and units run as: the current user's
// name and the name of its primary group.
struct UnixAccount {
  std::string user;
  std::string group;
};
Result<UnixAccount> CurrentUnixUser();

// ---- Atomic and privileged routines ----

// The elevated fallbacks below run only when the plain attempt was refused
// for lack of permission; every other error is returned as it is. Root
// rights (sudo's, or a run as root) never follow a symbolic link that a
// non-root account could have made or changed (its own, or one in a folder
// it can write) on the way to what they change; such a step is refused,
// naming the link. The consent question names the step and its path.

// Creates the folder with its missing parents, mode 0755; through
// "sudo mkdir" when that is not permitted.
Error EnsureDir(const std::string& dir);

// Atomic writes replace a regular file (or nothing) in one step: a folder
// or any other kind of file at the target is an error. A symbolic link is
// written through to its target and stays a link. After the rename the
// folder is synced, and the writer's own ".zun-tmp-*" files in it that are
// older than an hour are removed.

// The file gets mode, whatever it had; the owner of a replaced file is kept
// where the writer may set it.
Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode);

// What a privileged write does with the file it replaces.
using WriteSpec = rootstep::WriteSpec;
// Atomic write, repeated through sudo when not permitted. Without a spec a
// new file gets 0644 and a replaced file keeps its mode and owner.
Error WriteFilePrivileged(const std::string& path, std::string_view data);
Error WriteFilePrivileged(const std::string& path, std::string_view data, const WriteSpec& spec);
Result<std::string> ReadFilePrivileged(const std::string& path);
Error RemoveFilePrivileged(const std::string& path);
// What RemoveTreesPrivileged leaves.
using TreeRemoval = rootstep::TreeRemoval;
// RemoveTree on each path; the paths where that was refused for lack of
// permission are then removed with "sudo rm -rf", after the run's one
// consent question, and examined again.
TreeRemoval RemoveTreesPrivileged(const std::vector<std::string>& paths);
// Windows has no unix owner: FileOwner fails, the changes do nothing.
struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
Result<Owner> FileOwner(const std::string& path);
// Ownership changes never follow a symbolic link: a link where an owner
// must change is refused, and the elevated form is "chown -h".
Error Chown(const std::string& path, uint32_t uid, uint32_t gid);
Error ClaimOwnership(const std::string& dir);
Error EnsureOwnedBy(const std::string& path, const std::string& user);
// Keeps the workspace root's folder from handing its own access rules down:
// on Windows the root gets a protected list (the user, SYSTEM and
// Administrators in full, no one else) that the tree inherits; a protected
// list already there stays unless it lets every local account read.
// Unix needs nothing here: the modes of what is written decide.
Error SecureWorkspaceRoot(const std::string& root);

// ---- Programs ----

// The absolute path of the running program, as the system reports it.
Result<std::string> Executable();
bool Exists(const std::string& name);
std::string Which(const std::string& name);
#ifndef _WIN32
std::string FindBinary(const std::string& name, const std::vector<std::string>& fallbacks);
#endif
// A program the system keeps for root (nginx, apache2ctl, a2ensite,
// php-fpm<N>): the search path first, then the sbin folders an ordinary
// account's search path lacks (unix); the search path alone on Windows.
std::string FindSystemProgram(const std::string& name);
// The program as the system's own packages install it: /usr/sbin, /usr/bin,
// /sbin and /bin only, whatever the search path says; "" when none has it
// (and always on Windows, which has no such folders).
std::string SystemFolderProgram(const std::string& name);
// An existing non-folder (links followed) that execCheck accepts.
bool IsExecutableFile(const std::string& path);
// Whether the platform would run the file: any execute bit on unix; on
// Windows, which has no execute bit, a name ending in ".exe", ".bat",
// ".cmd" or ".com" in any letter case.
bool execCheck(const std::string& path, const FileInfo& info);
std::string FirstLine(std::string_view text);
// The line of a program's --version output that names its version: the
// first non-blank line holding a number with a dot that is not a warning
// or an error the tool printed first (a failed chown, a log line); else
// FirstLine.
std::string VersionLine(std::string_view text);
// VersionLine of the program's combined output; "installed" when that is
// empty, and when the program failed and named no version.
std::string RunVersion(const std::string& program, const std::vector<std::string>& args);

// ---- Network ----

// Opens a TCP listener on the IPv4 address and port and closes it at once;
// the error says why it could not be opened (the port is taken, say).
Error ListenTCP(const std::string& ip, int port);
// Connects to a local server's endpoint and closes the connection at once:
// a unix-domain socket's path, on Windows a named pipe's name
// (\\.\pipe\<name>). No such endpoint reads as "no such file or
// directory", one nobody listens on as "connection refused".
Error DialLocal(const std::string& endpoint, int timeoutMs);

// ---- Terminals ----

// A character device counts as a terminal; false when fd cannot be examined.
bool IsTerminal(int fd);

}  // namespace zun::osutil
