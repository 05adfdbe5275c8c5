// The one reader of the kernel's process table (/proc on Linux): each
// process's state, parent, title, ids, children, sockets, memory, CPU time and
// start; the TCP listeners; the file locks; the host's CPU and memory
// counters.
//
// Entry points: TreeListensOn and TreeListeningPorts (a process tree and the
// sockets it holds), Locks (who holds the workspace lock), the process and
// host readers.
//
// Invariants: every question may go unanswered (a process ends while it is
// read, another account's descriptors are not ours to see), and callers treat
// no answer as "unknown", never as "absent"; the listener tables are read only
// over their listening entries at the start, a few MiB at most. Windows has no
// such table here: procfs_windows.cpp answers nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zun::procfs {

using Pid = int64_t;

// One line of /proc/<pid>/stat.
struct Stat {
  Pid pid = 0;
  std::string comm;  // the kernel's short name of the program
  char state = '?';
  Pid ppid = 0;
  uint64_t utime = 0;       // clock ticks
  uint64_t stime = 0;       // clock ticks
  uint64_t startTicks = 0;  // clock ticks after boot
  // Not dead and not a zombie waiting to be reaped.
  bool Live() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

// The ids of /proc/<pid>/status: the real and effective user, the effective
// group and the supplementary groups.
struct IDs {
  uint32_t realUID = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
};

// A listening TCP socket of the kernel's tables.
struct Listener {
  std::string addr;  // "0.0.0.0", "127.0.0.1", "::", "::1"
  int port = 0;
  uint32_t uid = 0;  // the account that opened it
  uint64_t inode = 0;
  bool v6 = false;
};

// One lock of /proc/locks.
struct FileLock {
  Pid pid = 0;
  std::string kind;  // "FLOCK", "POSIX", "OFDLCK"
  bool write = false;
  uint64_t device = 0;  // as a file's st_dev on this system
  uint64_t inode = 0;
};

// The host's CPU counters: clock ticks of all processors, spent working
// and in all (idle and iowait are idle; guest time is inside user time).
struct CPUTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// ---- processes ----

// Every process the table lists.
std::vector<Pid> Pids();
std::optional<Stat> ReadStat(Pid pid);
// The raw command line: arguments each ended by a NUL; a retitled process
// (nginx, php-fpm) keeps its buffer: the title, then NUL padding.
std::optional<std::string> CommandLine(Pid pid);
// The environment the process was started with (NAME=value entries, each
// ended by a NUL); nullopt where it cannot be read, as for another
// account's process.
std::optional<std::string> Environment(Pid pid);
std::optional<IDs> ReadIDs(Pid pid);
// The program the process runs (the target of /proc/<pid>/exe, with the
// kernel's " (deleted)" once the file was replaced); nullopt where it
// cannot be read, as for another account's process.
std::optional<std::string> Executable(Pid pid);
// The folder the process works in (the target of /proc/<pid>/cwd); nullopt
// where it cannot be read, as for another account's process.
std::optional<std::string> WorkingFolder(Pid pid);
// Resident memory in bytes.
std::optional<int64_t> ResidentBytes(Pid pid);
// How many files the process may hold open (its soft limit); nullopt when
// unknown or unlimited.
std::optional<int64_t> OpenFilesLimit(Pid pid);
// CPU time (user and system) used so far.
std::optional<std::chrono::nanoseconds> CPUTime(Pid pid);
// When the process started, in milliseconds since the epoch.
std::optional<int64_t> StartMillis(Pid pid);
// Gone, or dead and not yet reaped.
bool Ended(Pid pid);
// The live processes whose parent it is: the kernel's lists of its threads'
// children where it keeps them, else one walk over the table.
std::vector<Pid> Children(Pid pid);
// The process and every live process below it.
std::vector<Pid> Tree(Pid pid);
// The live processes (pid, stat) whose short name is one of names.
std::vector<Stat> Named(const std::vector<std::string>& names);
// The live processes whose command line satisfies the test.
std::vector<Pid> Matching(const std::function<bool(std::string_view commandLine)>& test);
// The inodes of the sockets the process holds open; nothing when its
// descriptors are not ours to see.
std::optional<std::set<uint64_t>> SocketInodes(Pid pid);
// The same for the process and everything below it; nothing when the
// process's own descriptors are not ours to see.
std::optional<std::set<uint64_t>> TreeSocketInodes(Pid pid);
// The process, among those whose descriptors we may see, that holds the
// socket; nothing when none is found.
std::optional<Pid> SocketHolder(uint64_t inode);

// The processes, among those whose descriptors we may see, that hold the
// file open (path as the kernel resolves it: no link, no "..").
std::vector<Pid> FileHolders(const std::string& path);

// ---- sockets and locks ----

// The listening TCP sockets of both tables (IPv4 and IPv6); nothing when a
// table cannot be read or its listening entries run past what is read.
std::optional<std::vector<Listener>> TCPListeners();
// The listening entries of one table (/proc/net/tcp's form; v6 for the
// IPv6 one). Only the listening entries at its start are read, and no more
// than a few MiB of them.
std::optional<std::vector<Listener>> TableListeners(const std::string& table, bool v6);
std::vector<FileLock> Locks();
// The listening TCP sockets (both tables) the process, or one it started,
// holds; nothing where that cannot be told.
std::optional<std::vector<Listener>> TreeListeners(Pid pid);
// The TCP ports the process, or one it started, listens on, in ascending
// order; nothing where that cannot be told (the process's descriptors or
// the tables are not ours to read).
std::optional<std::vector<int>> TreeListeningPorts(Pid pid);
// Whether the process, or one it started, listens on the port.
std::optional<bool> TreeListensOn(Pid pid, int port);

// ---- mounts ----

// One mount of /proc/self/mountinfo.
struct Mount {
  std::string point;  // where it is mounted, its escapes undone
  std::string fstype;
  std::string source;
  std::string options;  // the mount point's own ("rw,nosuid,noexec,relatime")
  std::string superOptions;  // the file system's, shared by all its mounts ("rw,errors=remount-ro")
};
// The mounts this process sees, in the kernel's order: of two on one
// point, the later hides the earlier. Nothing where they cannot be read.
std::optional<std::vector<Mount>> Mounts();

// ---- the host ----

std::optional<CPUTimes> HostCPU();
// Total and available memory in bytes.
struct Memory {
  int64_t total = 0;
  int64_t available = 0;
};
std::optional<Memory> HostMemory();
// Processors online; 0 when unknown.
int OnlineCores();

// ---- the texts, read alike on every platform ----

std::optional<Stat> ParseStat(std::string_view text);
std::optional<IDs> ParseIDs(std::string_view status);
// The value of a "Key:   123 kB" line of a status text, in bytes.
std::optional<int64_t> ParseKiB(std::string_view status, std::string_view key);
// The soft limit of the "Max open files" line of /proc/<pid>/limits.
std::optional<int64_t> ParseOpenFilesLimit(std::string_view limits);
// The aggregate "cpu" line of /proc/stat.
std::optional<CPUTimes> ParseHostCPU(std::string_view procStat);
std::optional<Memory> ParseMeminfo(std::string_view text);
// "btime" of /proc/stat: the boot in seconds since the epoch.
std::optional<int64_t> ParseBootTime(std::string_view procStat);
// The title of a command line: the text before its first NUL, trailing
// blanks dropped.
std::string Title(std::string_view commandLine);
// The command line as one text: its arguments joined by blanks.
std::string Joined(std::string_view commandLine);
// The pids of a list ("1 2 3").
std::vector<Pid> ParsePids(std::string_view text);
// One line of a TCP table when it is a listening entry.
std::optional<Listener> ParseListenerLine(std::string_view line, bool v6);
// The hexadecimal address of a TCP table in its textual form.
std::string TableAddress(std::string_view hex, bool v6);
std::vector<FileLock> ParseLocks(std::string_view text);
// The lines of a mountinfo text (blanks in paths written as \040).
std::vector<Mount> ParseMountInfo(std::string_view text);

}  // namespace zun::procfs
