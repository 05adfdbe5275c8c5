// What the reports need from the operating system beyond files, programs
// and the process table: name resolution with a time limit, the interface
// addresses, a TCP dial, file-system statistics, access and times of files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace zun::diagnosis {

// The host's addresses from the system resolver (hosts file included), in
// the resolver's order without repeats; the whole lookup ends after timeout
// ("lookup <host>: i/o timeout").
Result<std::vector<std::string>> lookupHost(const std::string& host, std::chrono::milliseconds timeout);
// The IP addresses of this machine's interfaces in their textual form.
Result<std::vector<std::string>> interfaceAddrs();
// Whether the loopback interface is up (its IFF_UP flag); none where the
// system does not say (Windows, or no "lo").
std::optional<bool> loopbackUp();
// A TCP connection to host:port, closed at once.
Error dialTCP(const std::string& addr, std::chrono::milliseconds timeout);
struct FSStats {
  uint64_t blocks = 0;
  uint64_t available = 0;
  uint64_t blockSize = 0;
  // Inodes: the total (0 where the file system counts none) and those an
  // ordinary account may still take.
  uint64_t files = 0;
  uint64_t filesAvailable = 0;
  uint64_t device = 0;  // tells file systems apart
};
Result<FSStats> statFS(const std::string& path);

// What decides another account's access to a file (links followed): its
// owner, group and permission bits, and its POSIX access list when it
// carries one (the raw bytes of "system.posix_acl_access"). Windows has
// no such decision to make here.
struct FileAccess {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // permission bits
  bool isDir = false;
  std::string acl;  // empty: none
};
Result<FileAccess> readFileAccess(const std::string& path);

// When the file was last written, in milliseconds since the epoch (links
// followed): finer than a second, as a process's start is told apart from
// the lines it wrote in the same second.
Result<int64_t> modifiedMillis(const std::string& path);
// When the file's own entry last changed (its contents, mode, owner or
// links; links followed), in milliseconds since the epoch: a permission
// mended after a log line complained of it. Windows keeps no such time.
Result<int64_t> changedMillis(const std::string& path);
// A file's device and inode (links followed); nothing where it cannot be
// read or the system has no such numbers (Windows).
struct FileID {
  uint64_t device = 0;
  uint64_t inode = 0;
};
std::optional<FileID> fileIdentity(const std::string& path);
// This process's id.
int64_t ownPID();

// The account this run acts as (its real user id); nothing on Windows,
// whose files have no numeric owner.
std::optional<uint32_t> ownUID();
// The file-mode creation mask this run was started with (what a deploy
// from the same shell writes its files under); nothing on Windows.
std::optional<uint32_t> ownUmask();
// Its group and supplementary groups, as the kernel weighs them; nothing on
// Windows.
std::optional<std::pair<uint32_t, std::vector<uint32_t>>> ownGroups();
// The groups the account database (/etc/group) puts the account in, its
// primary group among them: what a new login of it gets, whatever the
// processes started before a change have; nothing on Windows.
std::optional<std::vector<uint32_t>> accountGroups(uint32_t uid);
// Files carry unix owners, modes and execute bits, and a request reaches a
// site's files only through folders the web server may cross. Where this
// is false (Windows: access lists), the checks built on them are skipped.
extern const bool kUnixPermissions;
// The names under which the program of a go service's entry may stand:
// the entry as written, and where the system's program search adds ".exe"
// to a name without an extension, that name too.
std::vector<std::string> programEntryNames(const std::string& entry);
// The machine the kernel runs programs for, as uname names it ("x86_64");
// "" where programs are not ELF files (Windows).
std::string machineName();

}  // namespace zun::diagnosis
