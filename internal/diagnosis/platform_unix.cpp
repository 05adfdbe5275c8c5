// Diagnosis's operating-system calls on unix systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "strfmt/strfmt.h"

namespace zun::diagnosis {

namespace {

// Gives the numeric text of an IPv4 or IPv6 socket address. Any other family (such as the
// link-layer entries getifaddrs lists) leaves the zeroed buffer as it is, so the result is "" and
// callers skip it.
std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// getaddrinfo codes turned into lower-case messages. "No name" and, where the system defines it,
// "no data" both read "no such host", so a name with no addresses reads like an unknown one.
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

// Starts an asynchronous getaddrinfo_a request, then checks gai_error in a loop, sleeping in
// gai_suspend for the remaining time between checks, so one deadline covers the whole lookup.
Result<std::vector<std::string>> lookupHost(const std::string& host, std::chrono::milliseconds timeout) {
  // The request lives on the heap: a lookup that cannot be cancelled in
  // time still writes into it, so it is then left behind on purpose.
  struct LookupRequest {
    addrinfo hints{};
    gaicb cb{};
    std::string name;
  };
  auto* req = new LookupRequest;
  req->name = host;
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_STREAM;
  req->cb.ar_name = req->name.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  // GAI_NOWAIT returns at once. A nonzero code here means the request never started, so nothing
  // else holds the record and it can be freed.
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
      // EAI_ALLDONE means the lookup finished before it could be cancelled. Going round again lets
      // gai_error return that final code, so a finished answer is reported instead of a timeout.
      if (gai_cancel(&req->cb) == EAI_ALLDONE) continue;
      return Fail(Errorf("lookup %s: i/o timeout", host));  // req stays with the resolver
    }
    // The time left, split for gai_suspend's relative timeout: 1,250,000,000 ns left gives {1,
    // 250000000}. An early wake-up, from completion or a signal, just repeats the check.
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
  // Keeps the first occurrence of each address text, so the resolver's order stays and duplicates
  // across entries are dropped.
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
  // The error names op "route" and path "ip+net", with errno from getifaddrs.
  if (getifaddrs(&list) != 0) return Fail(errors::PathError("route", "ip+net", errno));
  std::vector<std::string> out;
  // Entries without an address are skipped, and addrText drops families other than IP. An
  // interface therefore appears once for each IP address it holds.
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    std::string text = addrText(it->ifa_addr);
    if (!text.empty()) out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

std::optional<bool> loopbackUp() {
  // The kernel's flags of the interface as the network namespace this
  // process runs in has it (sysfs shows that of whoever mounted it).
  ifaddrs* list = nullptr;
  // Also ends as nullopt when no entry has IFF_LOOPBACK, since up is then never set.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<bool> up;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!(it->ifa_flags & IFF_LOOPBACK)) continue;
    // value_or(false) starts the answer at false at the first loopback entry. Any later entry that
    // is up turns it true, and none turns it back.
    up = up.value_or(false) || (it->ifa_flags & IFF_UP) != 0;
  }
  freeifaddrs(list);
  return up;
}

// Splits at the last colon, so "[::1]:80" gives host "::1" and port "80". An empty host (":8080")
// dials 127.0.0.1. AI_NUMERICSERV makes a port given by service name fail at lookup.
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
  // Each failed address overwrites this code, so a refusal reports the last address tried.
  int lastErr = ECONNREFUSED;
  bool timedOut = false;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The socket is non-blocking, so connect returns EINPROGRESS and poll can bound the wait by
    // the one deadline shared by all addresses.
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
        // The time left is truncated to whole milliseconds. For example, 0.7 ms left becomes 0,
        // which skips poll and counts as ETIMEDOUT.
        int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (n == 0) {
          err = ETIMEDOUT;
          timedOut = true;
        } else if (n < 0) {
          err = errno;
        } else {
          socklen_t len = sizeof err;
          // Once the socket is writable, SO_ERROR holds connect's outcome: 0 when connected,
          // otherwise a code such as ECONNREFUSED.
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    // Closed in every case: only whether the connection could be made is tested.
    close(fd);
    if (err == 0) {
      freeaddrinfo(res);
      return {};
    }
    lastErr = err;
    // The deadline is shared, so after a timeout later addresses would have no time left.
    if (timedOut) break;
  }
  freeaddrinfo(res);
  if (timedOut) return Error::Make(strfmt::Sprintf("dial tcp %s: i/o timeout", addr), {}, ETIMEDOUT);
  return Error::Make(strfmt::Sprintf("dial tcp %s: connect: %s", addr, errors::ErrnoText(lastErr)), {}, lastErr);
}

// f_frsize is the unit that f_blocks and f_bavail count in, so total bytes are blocks × blockSize.
// f_bavail and f_favail are what an unprivileged account may take. The stat call supplies the
// device, which lets two paths be matched to one file system.
Result<FSStats> statFS(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return Fail(errors::PathError("statfs", path, errno));
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return Fail(errors::PathError("stat", path, errno));
  return FSStats{static_cast<uint64_t>(st.f_blocks), static_cast<uint64_t>(st.f_bavail),
                 static_cast<uint64_t>(st.f_frsize),  static_cast<uint64_t>(st.f_files),
                 static_cast<uint64_t>(st.f_favail), static_cast<uint64_t>(info.st_dev)};
}

}  // namespace zun::diagnosis

namespace zun::diagnosis {

Result<FileAccess> readFileAccess(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(errors::PathError("stat", path, errno));
  FileAccess a;
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
  a.mode = st.st_mode & 07777;
  a.isDir = S_ISDIR(st.st_mode);
  // A file without an access list (or a file system without them) has
  // only its bits.
  std::string buf(256, '\0');
  // Tries a 256-byte buffer first. ERANGE means the list is larger, so its size is asked for and
  // it is read again. A missing attribute or a file system without attributes leaves n negative,
  // so acl stays empty.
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
  // Seconds × 1000 plus nanoseconds truncated to milliseconds: tv_sec 12 with tv_nsec 345678901
  // gives 12345.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

Result<int64_t> changedMillis(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(errors::PathError("stat", path, errno));
  // The same conversion, applied to the status-change time.
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
}

const bool kUnixPermissions = true;

std::optional<uint32_t> ownUID() { return static_cast<uint32_t>(getuid()); }

std::optional<uint32_t> ownUmask() {
  // Linux shows it without changing it; elsewhere it is set and put back
  // at once (before any thread of this run makes a file).
  if (auto status = osutil::ReadRegularFile("/proc/self/status", 1 << 16)) {
    // The "Umask:" field is read as octal, so "\t0022" gives 022. It is used only when the whole
    // field parsed.
    for (std::string_view line : strfmt::Split(*status, "\n")) {
      if (!line.starts_with("Umask:")) continue;
      std::string digits(strfmt::TrimSpace(line.substr(6)));
      char* end = nullptr;
      unsigned long mask = std::strtoul(digits.c_str(), &end, 8);
      if (!digits.empty() && end && *end == '\0') return static_cast<uint32_t>(mask & 0777);
    }
  }
  // umask cannot be read without being set, so it is set to 022 and the previous mask, which is
  // its return value, is put back.
  mode_t mask = umask(022);
  umask(mask);
  return static_cast<uint32_t>(mask & 0777);
}

std::optional<std::pair<uint32_t, std::vector<uint32_t>>> ownGroups() {
  // The first call returns only the count. The second fills the list, and ids.begin() + n uses
  // however many it actually wrote. The primary gid is returned separately from getgid.
  int n = getgroups(0, nullptr);
  if (n < 0) return std::nullopt;
  std::vector<gid_t> ids(static_cast<size_t>(n));
  n = getgroups(n, ids.data());
  if (n < 0) return std::nullopt;
  std::vector<uint32_t> groups(ids.begin(), ids.begin() + n);
  return std::pair{static_cast<uint32_t>(getgid()), groups};
}

std::optional<std::vector<uint32_t>> accountGroups(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // No account entry for the uid, or names longer than the 16384-byte buffer, give nullopt.
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  int n = 64;
  std::vector<gid_t> ids;
  for (int tries = 0; tries < 4; ++tries) {
    ids.resize(static_cast<size_t>(n));
    int want = n;
    // When the buffer is too small, getgrouplist fails and may set want to the count needed. The
    // next size is that count, or four times the old size if none larger was given: 64, 256, 1024,
    // 4096. After four tries the result is nullopt.
    if (getgrouplist(found->pw_name, found->pw_gid, ids.data(), &want) >= 0) {
      ids.resize(static_cast<size_t>(want));
      return std::vector<uint32_t>(ids.begin(), ids.end());
    }
    n = want > n ? want : n * 4;
  }
  return std::nullopt;
}

std::optional<FileID> fileIdentity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

int64_t ownPID() { return static_cast<int64_t>(getpid()); }

// The system does not add an extension here, so the entry is the only name.
std::vector<std::string> programEntryNames(const std::string& entry) { return {entry}; }

// The machine field of uname, such as "x86_64", or "" if uname fails.
std::string machineName() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.machine;
}

}  // namespace zun::diagnosis
