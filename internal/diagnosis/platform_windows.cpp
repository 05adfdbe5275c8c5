// Diagnosis's operating-system calls on Windows: Winsock and the IP helper
// for names, addresses and the dial; no disk figures.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform.h"
#include "http/tcp_windows.h"
#include "strfmt/strfmt.h"
#include "win32/win32.h"

namespace zun::diagnosis {

namespace {

// Winsock is started once per process and left for the process's end.
int startWinsock() {
  // The lambda runs once, on the first call, and C++ makes that first run thread-safe. Its
  // WSAStartup result is cached, so a start that failed keeps returning the same nonzero code to
  // every later caller.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started;
}

// Yields the numeric text of an IPv4 or IPv6 address. Any other family leaves the zeroed buffer,
// so the result is the empty string, which callers skip.
std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// WSAHOST_NOT_FOUND and WSANO_DATA both read as "no such host". Every other code goes through
// win32::ReasonOf.
std::string lookupText(int code) {
  switch (code) {
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return "no such host";
    case WSATRY_AGAIN:
      return "temporary failure in name resolution";
    default:
      return win32::ReasonOf(static_cast<DWORD>(code));
  }
}

// The resolver's answer, shared with the thread that asks for it: a lookup
// that outlives its time limit still writes here after the caller left.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  // The wait's predicate checks this flag, so a spurious wakeup before the thread writes is not
  // taken as an answer.
  bool finished = false;
  int code = 0;
  std::vector<std::string> addrs;
};

}  // namespace

Result<std::vector<std::string>> lookupHost(const std::string& host, std::chrono::milliseconds timeout) {
  if (int e = startWinsock()) return Fail(Errorf("lookup %s: %s", host, lookupText(e)));
  // Both the caller and the detached thread hold this shared pointer. A lookup that ends after the
  // timeout still writes into live memory, freed when the thread drops its copy.
  auto req = std::make_shared<Lookup>();
  // The system resolver cannot be given a time limit, so it runs on a thread
  // of its own that is left behind when it takes too long.
  std::thread([req, name = win32::Wide(host)] {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* res = nullptr;
    int code = GetAddrInfoW(name.c_str(), nullptr, &hints, &res);
    std::vector<std::string> out;
    if (code == 0) {
      for (ADDRINFOW* ai = res; ai; ai = ai->ai_next) {
        std::string text = addrText(ai->ai_addr);
        // Addresses that are neither IPv4 nor IPv6 give empty text and are dropped.
        if (text.empty()) continue;
        bool seen = false;
        // The resolver may list one address more than once. Only its first appearance is kept, in
        // the resolver's order.
        for (const auto& s : out) seen = seen || s == text;
        if (!seen) out.push_back(text);
      }
      FreeAddrInfoW(res);
    }
    // The result is written and notified under the lock, so the waiting caller sees all three
    // fields together or none.
    std::lock_guard lock(req->mu);
    req->finished = true;
    req->code = code;
    req->addrs = std::move(out);
    req->done.notify_all();
  }).detach();
  std::unique_lock lock(req->mu);
  // The predicate form returns false only when the timeout passes with the flag still unset. The
  // "i/o timeout" text is what isTimeout's message check matches.
  if (!req->done.wait_for(lock, timeout, [&] { return req->finished; })) {
    return Fail(Errorf("lookup %s: i/o timeout", host));
  }
  if (req->code != 0) return Fail(Errorf("lookup %s: %s", host, lookupText(req->code)));
  return std::move(req->addrs);
}

// Windows gives no answer on the loopback state here.
std::optional<bool> loopbackUp() { return std::nullopt; }

Result<std::vector<std::string>> interfaceAddrs() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // On ERROR_BUFFER_OVERFLOW, GetAdaptersAddresses writes the size it needs into size, and the
  // next pass resizes to it. Adapters can grow between calls, so the loop gives up after four
  // passes and the overflow code falls to the error below.
  ULONG size = 16 * 1024;
  std::vector<char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // No adapters at all is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return std::vector<std::string>{};
  if (rc != ERROR_SUCCESS) return Fail(win32::PathError("route", "ip+net", rc));
  std::vector<std::string> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      std::string text = addrText(u->Address.lpSockaddr);
      if (!text.empty()) out.push_back(text);
    }
  }
  return out;
}

Error dialTCP(const std::string& addr, std::chrono::milliseconds timeout) {
  // Splits at the last colon, so "[::1]:8080" gives host "::1" once the brackets are removed, and
  // port "8080".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("dial tcp %s: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = addr.substr(colon + 1);
  if (int e = startWinsock()) return Errorf("dial tcp %s: %s", addr, win32::ReasonOf(static_cast<DWORD>(e)));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits; a service name like "http" fails the lookup.
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* res = nullptr;
  // An empty host, as in ":80", dials 127.0.0.1.
  int rc = GetAddrInfoW(win32::Wide(host.empty() ? "127.0.0.1" : host).c_str(), win32::Wide(port).c_str(), &hints,
                        &res);
  if (rc != 0) return Errorf("dial tcp %s: lookup %s: %s", addr, host, lookupText(rc));
  http::TCPConnect c = http::ConnectTCP(res, std::chrono::steady_clock::now() + timeout);
  FreeAddrInfoW(res);
  // A made connection is the whole answer. The socket is closed at once, and an empty Error means
  // success.
  if (c.sock != INVALID_SOCKET) {
    closesocket(c.sock);
    return {};
  }
  // ETIMEDOUT lets isTimeout recognise this by errno as well as by text.
  if (c.timedOut) return Error::Make(strfmt::Sprintf("dial tcp %s: i/o timeout", addr), {}, ETIMEDOUT);
  return Error::Make(strfmt::Sprintf("dial tcp %s: connect: %s", addr, win32::ReasonOf(static_cast<DWORD>(c.err))), {},
                     win32::ErrnoOf(static_cast<DWORD>(c.err)));
}

// The Windows build reads no disk usage: the disk row is always skipped
// and health shows no disk line.
Result<FSStats> statFS(const std::string& path) {
  return Fail(Errorf("statfs %s: disk usage is not read on Windows", path));
}

Result<FileAccess> readFileAccess(const std::string& path) {
  // Failing here makes firstRefusal return no refusal.
  return Fail(Errorf("stat %s: unix permissions are not read on Windows", path));
}

Result<int64_t> modifiedMillis(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win32::Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD e = GetLastError();
    return Fail(Error::Make(strfmt::Sprintf("stat %s: %s", path, win32::ReasonOf(e)), {}, win32::ErrnoOf(e)));
  }
  // 100-nanosecond steps since 1601-01-01.
  const FILETIME& ft = data.ftLastWriteTime;
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 116444736000000000 is the count of 100-ns ticks from 1601 to 1970. Dividing by 10000 turns
  // ticks into milliseconds since 1970, so a write time of exactly 1970-01-01 gives 0.
  return (ticks - 116444736000000000LL) / 10000;
}

Result<int64_t> changedMillis(const std::string& path) {
  return Fail(Errorf("stat %s: no change time on Windows", path));
}

// False makes diagReachability skip the files row, and makes diagPoolReach and htaccessRefusal
// return at once.
const bool kUnixPermissions = false;

std::optional<uint32_t> ownUID() { return std::nullopt; }

std::optional<uint32_t> ownUmask() { return std::nullopt; }

std::optional<std::pair<uint32_t, std::vector<uint32_t>>> ownGroups() { return std::nullopt; }

std::optional<std::vector<uint32_t>> accountGroups(uint32_t) { return std::nullopt; }

std::optional<FileID> fileIdentity(const std::string&) { return std::nullopt; }

int64_t ownPID() { return static_cast<int64_t>(GetCurrentProcessId()); }

std::vector<std::string> programEntryNames(const std::string& entry) {
  // Asked to run "app", the program search starts "app.exe"; a dot in the
  // last element stops it from adding anything.
  size_t slash = entry.find_last_of("/\\");
  // Only the part after the last '/' or '\' is checked. "tools.d\app" still gets "app.exe", while
  // "app.cmd" stays as given.
  std::string_view base = std::string_view(entry).substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.find('.') != std::string_view::npos) return {entry};
  return {entry, entry + ".exe"};
}

std::string machineName() { return ""; }

}  // namespace zun::diagnosis
