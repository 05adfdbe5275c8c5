// The process table as Linux keeps it in /proc.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "osutil/file.h"
#include "osutil/osutil.h"
#include "procfs.h"

namespace zun::procfs {

namespace {

// A process's own files are small; a longer one is not read.
constexpr size_t kProcFileLimit = 64 * 1024;
// The host's own files grow with its processors (a line each, and the
// interrupt counters).
constexpr size_t kHostFileLimit = 4 << 20;
// How much of a TCP table is read at most. Its listening entries come
// first, and only they are read; more of them than this leaves the
// question open.
constexpr size_t kTableLimit = 4 << 20;

std::string procPath(Pid pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

std::optional<std::string> readSmall(const std::string& path, size_t limit = kProcFileLimit) {
  auto text = osutil::ReadRegularFile(path, limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

long ticksPerSecond() {
  static const long ticks = sysconf(_SC_CLK_TCK);
  return ticks;
}

}  // namespace

std::vector<Pid> Pids() {
  std::vector<Pid> pids;
  auto entries = osutil::ReadDir("/proc");
  if (!entries) return pids;
  for (const auto& e : *entries) {
    const std::string& name = e.name;
    if (name.empty() || name.size() > 18 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(std::stoll(name));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<Stat> ReadStat(Pid pid) {
  auto text = readSmall(procPath(pid, "stat"));
  if (!text) return std::nullopt;
  return ParseStat(*text);
}

std::optional<std::string> CommandLine(Pid pid) { return readSmall(procPath(pid, "cmdline")); }

std::optional<std::string> Environment(Pid pid) { return readSmall(procPath(pid, "environ")); }

std::optional<IDs> ReadIDs(Pid pid) {
  auto text = readSmall(procPath(pid, "status"));
  if (!text) return std::nullopt;
  return ParseIDs(*text);
}

std::optional<std::string> Executable(Pid pid) {
  auto target = osutil::Readlink(procPath(pid, "exe"));
  if (!target || target->empty()) return std::nullopt;
  return std::move(*target);
}

std::optional<std::string> WorkingFolder(Pid pid) {
  auto target = osutil::Readlink(procPath(pid, "cwd"));
  if (!target || target->empty()) return std::nullopt;
  return std::move(*target);
}

std::optional<int64_t> ResidentBytes(Pid pid) {
  auto text = readSmall(procPath(pid, "status"));
  if (!text) return std::nullopt;
  return ParseKiB(*text, "VmRSS");
}

std::optional<int64_t> OpenFilesLimit(Pid pid) {
  auto text = readSmall(procPath(pid, "limits"));
  if (!text) return std::nullopt;
  return ParseOpenFilesLimit(*text);
}

std::optional<std::chrono::nanoseconds> CPUTime(Pid pid) {
  long ticks = ticksPerSecond();
  auto s = ReadStat(pid);
  if (!s || ticks <= 0) return std::nullopt;
  return std::chrono::nanoseconds(
      static_cast<int64_t>((s->utime + s->stime) * (1000000000ULL / static_cast<uint64_t>(ticks))));
}

namespace {

// When the machine booted, in milliseconds since the epoch: from the time
// it has been up (hundredths of a second), else /proc/stat's whole
// second, which may be almost a second early.
std::optional<int64_t> bootMillis() {
  if (auto up = readSmall("/proc/uptime")) {
    std::string_view t = *up;
    int64_t whole = 0, hundredths = 0;
    size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') whole = whole * 10 + (t[i++] - '0');
    if (i > 0 && i + 2 < t.size() && t[i] == '.' && t[i + 1] >= '0' && t[i + 1] <= '9' && t[i + 2] >= '0' &&
        t[i + 2] <= '9') {
      hundredths = (t[i + 1] - '0') * 10 + (t[i + 2] - '0');
      int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      return now - (whole * 1000 + hundredths * 10);
    }
  }
  auto host = readSmall("/proc/stat", kHostFileLimit);
  if (!host) return std::nullopt;
  auto boot = ParseBootTime(*host);
  if (!boot) return std::nullopt;
  return *boot * 1000;
}

}  // namespace

std::optional<int64_t> StartMillis(Pid pid) {
  auto s = ReadStat(pid);
  long ticks = ticksPerSecond();
  if (!s || ticks <= 0) return std::nullopt;
  // The boot time is read once: each reading is off by up to uptime's
  // 10 ms, which would make two starts compare the wrong way round.
  static const std::optional<int64_t> boot = bootMillis();
  if (!boot) return std::nullopt;
  return *boot + static_cast<int64_t>(s->startTicks * 1000 / static_cast<uint64_t>(ticks));
}

bool Ended(Pid pid) {
  auto text = osutil::ReadFile(procPath(pid, "stat"));
  if (!text) return true;
  auto s = ParseStat(*text);
  return s && !s->Live();
}

namespace {

// The children from each of the process's threads' lists; nothing when
// the kernel keeps no such lists.
std::optional<std::vector<Pid>> listedChildren(Pid pid) {
  std::string tasks = procPath(pid, "task");
  auto threads = osutil::ReadDir(tasks);
  if (!threads) return std::vector<Pid>{};  // ended meanwhile
  std::vector<Pid> children;
  for (const auto& t : *threads) {
    auto text = osutil::ReadRegularFile(tasks + "/" + t.name + "/children", kProcFileLimit);
    if (!text) {
      // A thread that ended meanwhile has no list; a kernel that keeps none
      // has none for a thread that is there.
      if (errors::IsNotExist(text.error()) && osutil::Lstat(tasks + "/" + t.name)) return std::nullopt;
      continue;
    }
    for (Pid c : ParsePids(*text)) children.push_back(c);
  }
  return children;
}

bool liveChild(Pid child, Pid parent) {
  auto s = ReadStat(child);
  return s && s->Live() && s->ppid == parent;
}

}  // namespace

std::vector<Pid> Children(Pid pid) {
  std::vector<Pid> out;
  if (auto listed = listedChildren(pid)) {
    for (Pid c : *listed) {
      if (liveChild(c, pid)) out.push_back(c);
    }
    return out;
  }
  for (Pid p : Pids()) {
    if (liveChild(p, pid)) out.push_back(p);
  }
  return out;
}

std::vector<Pid> Tree(Pid pid) {
  std::vector<Pid> tree{pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (Pid c : Children(tree[i])) {
      if (std::find(tree.begin(), tree.end(), c) == tree.end()) tree.push_back(c);
    }
  }
  return tree;
}

std::vector<Stat> Named(const std::vector<std::string>& names) {
  std::vector<Stat> out;
  for (Pid p : Pids()) {
    auto s = ReadStat(p);
    if (!s || !s->Live() || std::find(names.begin(), names.end(), s->comm) == names.end()) continue;
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<Pid> Matching(const std::function<bool(std::string_view commandLine)>& test) {
  std::vector<Pid> out;
  for (Pid p : Pids()) {
    auto line = CommandLine(p);
    if (!line || line->empty() || !test(*line)) continue;
    auto s = ReadStat(p);
    if (s && s->Live()) out.push_back(p);
  }
  return out;
}

std::optional<std::set<uint64_t>> SocketInodes(Pid pid) {
  std::set<uint64_t> inodes;
  std::string fds = procPath(pid, "fd");
  auto entries = osutil::ReadDir(fds);
  if (!entries) {
    // A process of ours that is dying or dead but not yet reaped hides its
    // descriptors as another account's would: it holds no socket.
    if (errors::IsPermission(entries.error()) && !Ended(pid)) return std::nullopt;
    return inodes;  // ended meanwhile
  }
  for (const auto& e : *entries) {
    auto target = osutil::Readlink(fds + "/" + e.name);
    if (!target) continue;
    std::string_view text = *target;
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    uint64_t inode = 0;
    for (char c : text.substr(8, text.size() - 9)) inode = inode * 10 + static_cast<uint64_t>(c - '0');
    inodes.insert(inode);
  }
  return inodes;
}

std::optional<std::set<uint64_t>> TreeSocketInodes(Pid pid) {
  std::set<uint64_t> inodes;
  for (Pid p : Tree(pid)) {
    auto held = SocketInodes(p);
    if (!held) {
      // Another account's process: its descriptors are not ours to see.
      if (p == pid) return std::nullopt;
      continue;
    }
    inodes.merge(*held);
  }
  return inodes;
}

std::optional<Pid> SocketHolder(uint64_t inode) {
  for (Pid p : Pids()) {
    auto held = SocketInodes(p);
    if (held && held->count(inode)) return p;
  }
  return std::nullopt;
}

std::vector<Pid> FileHolders(const std::string& path) {
  std::vector<Pid> holders;
  for (Pid p : Pids()) {
    std::string fds = procPath(p, "fd");
    auto entries = osutil::ReadDir(fds);
    if (!entries) continue;
    for (const auto& e : *entries) {
      auto target = osutil::Readlink(fds + "/" + e.name);
      if (target && *target == path) {
        holders.push_back(p);
        break;
      }
    }
  }
  return holders;
}

std::optional<std::vector<Listener>> TableListeners(const std::string& table, bool v6) {
  std::vector<Listener> out;
  bool done = false;
  bool header = true;
  size_t read = 0;
  std::string pending;
  auto line = [&](std::string_view text) {
    if (header) {
      header = false;
      return;
    }
    auto l = ParseListenerLine(text, v6);
    // The kernel lists the listening sockets before all others.
    if (!l) {
      done = true;
      return;
    }
    out.push_back(std::move(*l));
  };
  auto err = osutil::ReadRegularFile(table, [&](std::string_view chunk) {
    read += chunk.size();
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; !done && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    return !done && read <= kTableLimit;
  });
  if (err || (!done && read > kTableLimit)) return std::nullopt;
  if (!done && !pending.empty()) line(pending);
  return out;
}

std::optional<std::vector<Listener>> TCPListeners() {
  std::vector<Listener> all;
  bool read = false;
  for (auto [table, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    auto listed = TableListeners(table, v6);
    if (!listed) {
      if (osutil::Lstat(table)) return std::nullopt;  // there, but past the limit or unreadable
      continue;                                        // no IPv6 in this kernel
    }
    read = true;
    all.insert(all.end(), listed->begin(), listed->end());
  }
  if (!read) return std::nullopt;
  return all;
}

std::optional<std::vector<Mount>> Mounts() {
  auto text = osutil::ReadRegularFile("/proc/self/mountinfo", 16 << 20);
  if (!text) return std::nullopt;
  return ParseMountInfo(*text);
}

std::vector<FileLock> Locks() {
  auto text = osutil::ReadRegularFile("/proc/locks", 16 << 20);
  if (!text) return {};
  return ParseLocks(*text);
}

std::optional<CPUTimes> HostCPU() {
  auto text = readSmall("/proc/stat", kHostFileLimit);
  if (!text) return std::nullopt;
  return ParseHostCPU(*text);
}

std::optional<Memory> HostMemory() {
  auto text = readSmall("/proc/meminfo", kHostFileLimit);
  if (!text) return std::nullopt;
  return ParseMeminfo(*text);
}

int OnlineCores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace zun::procfs
