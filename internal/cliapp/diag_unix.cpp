// Diagnosis's operating-system calls on unix systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "diag_platform.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "strfmt/strfmt.h"

namespace zun::cliapp {

namespace {

std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string gaiText(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_AGAIN:
      return "temporary failure in name resolution";
    default:
      return strfmt::ToLower(gai_strerror(code));
  }
}

}  // namespace

Result<std::vector<std::string>> lookupHost(const std::string& host, std::chrono::milliseconds timeout) {
  // The request lives on the heap: a lookup that cannot be cancelled in
  // time still writes into it, so it is then left behind on purpose.
  struct request {
    addrinfo hints{};
    gaicb cb{};
    std::string name;
  };
  auto* req = new request;
  req->name = host;
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_STREAM;
  req->cb.ar_name = req->name.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (rc != 0) {
    delete req;
    return Fail(Errorf("lookup %s: %s", host, gaiText(rc)));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    rc = gai_error(&req->cb);
    if (rc != EAI_INPROGRESS) break;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) {
      if (gai_cancel(&req->cb) == EAI_ALLDONE) continue;
      return Fail(Errorf("lookup %s: i/o timeout", host));  // req stays with the resolver
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const gaicb* wait[1] = {&req->cb};
    gai_suspend(wait, 1, &ts);
  }
  if (rc != 0) {
    delete req;
    return Fail(Errorf("lookup %s: %s", host, gaiText(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = req->cb.ar_result; ai; ai = ai->ai_next) {
    std::string text = addrText(ai->ai_addr);
    if (text.empty()) continue;
    bool seen = false;
    for (const auto& s : out) seen = seen || s == text;
    if (!seen) out.push_back(text);
  }
  freeaddrinfo(req->cb.ar_result);
  delete req;
  return out;
}

Result<std::vector<std::string>> interfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(errors::PathError("route", "ip+net", errno));
  std::vector<std::string> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    std::string text = addrText(it->ifa_addr);
    if (!text.empty()) out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

Error dialTCP(const std::string& addr, std::chrono::milliseconds timeout) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("dial tcp %s: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = addr.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("dial tcp %s: lookup %s: %s", addr, host, gaiText(rc));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int lastErr = ECONNREFUSED;
  bool timedOut = false;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (n == 0) {
          err = ETIMEDOUT;
          timedOut = true;
        } else if (n < 0) {
          err = errno;
        } else {
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    close(fd);
    if (err == 0) {
      freeaddrinfo(res);
      return {};
    }
    lastErr = err;
    if (timedOut) break;
  }
  freeaddrinfo(res);
  if (timedOut) return Error::Make(strfmt::Sprintf("dial tcp %s: i/o timeout", addr), {}, ETIMEDOUT);
  return Error::Make(strfmt::Sprintf("dial tcp %s: connect: %s", addr, errors::ErrnoText(lastErr)), {}, lastErr);
}

Result<fsStats> statFS(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return Fail(errors::PathError("statfs", path, errno));
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return Fail(errors::PathError("stat", path, errno));
  return fsStats{static_cast<uint64_t>(st.f_blocks), static_cast<uint64_t>(st.f_bavail),
                 static_cast<uint64_t>(st.f_frsize),  static_cast<uint64_t>(st.f_files),
                 static_cast<uint64_t>(st.f_favail), static_cast<uint64_t>(info.st_dev)};
}

}  // namespace zun::cliapp

namespace zun::cliapp {

Result<fileAccess> readFileAccess(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(errors::PathError("stat", path, errno));
  fileAccess a;
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.mode = st.st_mode & 07777;
  a.isDir = S_ISDIR(st.st_mode);
  // A file without an access list (or a file system without them) has
  // only its bits.
  std::string buf(256, '\0');
  ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size());
  if (n < 0 && errno == ERANGE) {
    n = getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      n = getxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size());
    }
  }
  if (n > 0) a.acl = buf.substr(0, static_cast<size_t>(n));
  return a;
}

Result<int64_t> modifiedMillis(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(errors::PathError("stat", path, errno));
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

Result<int64_t> changedMillis(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(errors::PathError("stat", path, errno));
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
}

bool processEnded(int64_t pid) {
  auto stat = osutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

std::optional<int64_t> processStartMillis(int64_t pid) {
  // /proc/<pid>/stat's 22nd field: the start in clock ticks after boot;
  // /proc/stat's btime: the boot in seconds since the epoch.
  auto stat = osutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto boot = osutil::ReadFile("/proc/stat");
  if (!stat || !boot) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  // After the name: state is field 3, starttime field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i < 22) continue;
    long ticks = sysconf(_SC_CLK_TCK);
    size_t at = boot->find("\nbtime ");
    if (at == std::string::npos || ticks <= 0) return std::nullopt;
    int64_t btime = std::atoll(boot->c_str() + at + 7);
    int64_t start = std::atoll(field.c_str());
    return btime * 1000 + start * 1000 / ticks;
  }
  return std::nullopt;
}

namespace {

// A process's own files in /proc are small; a longer one is not read.
constexpr size_t kProcFileLimit = 64 * 1024;
// How much of a TCP table is read at most. Its listening entries come
// first, and only they are read; more of them than this leaves the
// question open.
constexpr size_t kTableLimit = 4 << 20;

// The pids in a /proc list of them ("1 2 3"), or the first field of a stat.
std::vector<int64_t> pidsIn(std::string_view text) {
  std::vector<int64_t> pids;
  std::istringstream fields{std::string(text)};
  int64_t pid = 0;
  while (fields >> pid) pids.push_back(pid);
  return pids;
}

// The children of a process from each of its threads' "children" lists;
// nothing when the kernel keeps no such lists.
std::optional<std::vector<int64_t>> childrenOf(int64_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  auto threads = osutil::ReadDir(tasks);
  if (!threads) return std::vector<int64_t>{};  // ended meanwhile
  std::vector<int64_t> children;
  for (const auto& t : *threads) {
    std::string list = tasks + "/" + t.name + "/children";
    auto text = osutil::ReadRegularFile(list, kProcFileLimit);
    if (!text) {
      // A thread that ended meanwhile has no list; a kernel that keeps none
      // has none for a thread that is there.
      if (errors::IsNotExist(text.error()) && osutil::Lstat(tasks + "/" + t.name)) return std::nullopt;
      continue;
    }
    for (int64_t c : pidsIn(*text)) children.push_back(c);
  }
  return children;
}

// The parent of every process, from a walk over the whole process table:
// for a kernel that keeps no children lists.
std::multimap<int64_t, int64_t> childrenByParent() {
  std::multimap<int64_t, int64_t> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto stat = osutil::ReadRegularFile("/proc/" + name + "/stat", kProcFileLimit);
      if (!stat) continue;
      size_t close = stat->rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat->substr(close + 1));
      std::string state;
      int64_t parent = 0;
      if (fields >> state >> parent) children.emplace(parent, std::atoll(name.c_str()));
    }
    closedir(dir);
  }
  return children;
}

// The process and every process below it.
std::vector<int64_t> processTree(int64_t pid) {
  std::vector<int64_t> tree{pid};
  std::optional<std::multimap<int64_t, int64_t>> table;
  for (size_t i = 0; i < tree.size(); ++i) {
    std::optional<std::vector<int64_t>> children;
    if (!table) children = childrenOf(tree[i]);
    if (!children) {
      if (!table) table = childrenByParent();
      children.emplace();
      auto [from, to] = table->equal_range(tree[i]);
      for (auto it = from; it != to; ++it) children->push_back(it->second);
    }
    for (int64_t c : *children) {
      if (std::find(tree.begin(), tree.end(), c) == tree.end()) tree.push_back(c);
    }
  }
  return tree;
}

// The inodes of the sockets the process holds open; nothing when its
// descriptors are not ours to see.
std::optional<std::set<std::string>> socketInodes(int64_t pid) {
  std::set<std::string> inodes;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (!dir) {
    // A process of ours that is dying or dead but not yet reaped hides its
    // descriptors as another account's would: it holds no socket.
    if ((errno == EACCES || errno == EPERM) && !processEnded(pid)) return std::nullopt;
    return inodes;  // ended meanwhile
  }
  while (dirent* e = readdir(dir)) {
    char target[64] = {0};
    ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view text(target, static_cast<size_t>(n));
    if (text.starts_with("socket:[") && text.ends_with("]")) inodes.emplace(text.substr(8, text.size() - 9));
  }
  closedir(dir);
  return inodes;
}

}  // namespace

namespace {

// Hands the port of each listening entry of a TCP table (/proc/net/tcp's
// form) whose socket inode is one of inodes to found, until it returns
// true. Only the listening entries at the table's start are read, and no
// more than kTableLimit bytes of them: false when the table cannot be read
// or its listening entries run past that.
bool scanListening(const std::string& table, const std::set<std::string>& inodes,
                   const std::function<bool(int)>& found) {
  bool done = false;
  size_t read = 0;
  std::string pending;
  bool header = true;
  auto line = [&](std::string_view text) {
    if (header) {
      header = false;
      return;
    }
    // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
    std::istringstream fields{std::string(text)};
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) return;
    // The kernel lists the listening sockets before all others.
    if (state != "0A") {
      done = true;
      return;
    }
    size_t colon = local.rfind(':');
    if (colon != std::string::npos && inodes.count(inode) &&
        found(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)))) {
      done = true;
    }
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
  if (err) return false;
  if (!done && !pending.empty()) line(pending);
  return done || read <= kTableLimit;
}

// The socket inodes the process tree of pid holds; nothing when the
// process's own descriptors are not ours to see.
std::optional<std::set<std::string>> treeSocketInodes(int64_t pid) {
  std::set<std::string> inodes;
  for (int64_t p : processTree(pid)) {
    auto held = socketInodes(p);
    if (!held) {
      // Another account's process: its descriptors are not ours to see.
      if (p == pid) return std::nullopt;
      continue;
    }
    inodes.merge(*held);
  }
  return inodes;
}

}  // namespace

std::optional<bool> tableListens(const std::string& table, int port, const std::set<std::string>& inodes) {
  bool found = false;
  if (!scanListening(table, inodes, [&](int p) { return found = p == port; })) return std::nullopt;
  return found;
}

std::optional<bool> processListensOn(int64_t pid, int port) {
  // The sockets of the process tree first: a tree that holds none needs no
  // look at the tables.
  auto inodes = treeSocketInodes(pid);
  if (!inodes) return std::nullopt;
  if (inodes->empty()) return false;
  bool read = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto listens = tableListens(table, port, *inodes);
    if (!listens) {
      if (osutil::Lstat(table)) return std::nullopt;  // there, but past the limit or unreadable
      continue;  // no IPv6 in this kernel
    }
    read = true;
    if (*listens) return true;
  }
  if (!read) return std::nullopt;
  return false;
}

std::optional<std::vector<int>> processListeningPorts(int64_t pid) {
  auto inodes = treeSocketInodes(pid);
  if (!inodes) return std::nullopt;
  std::set<int> ports;
  if (inodes->empty()) return std::vector<int>{};
  bool read = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!scanListening(table, *inodes, [&](int p) {
          ports.insert(p);
          return false;
        })) {
      if (osutil::Lstat(table)) return std::nullopt;
      continue;
    }
    read = true;
  }
  if (!read) return std::nullopt;
  return std::vector<int>(ports.begin(), ports.end());
}

}  // namespace zun::cliapp
