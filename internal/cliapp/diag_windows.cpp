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

#include "diag_platform.h"
#include "strfmt/strfmt.h"
#include "win32/win32.h"

namespace zun::cliapp {

namespace {

// Winsock is started once per process and left for the process's end.
int startWinsock() {
  // The lambda runs once per process, and the static keeps its WSAStartup result (0 on success),
  // so every later caller gets the same code; a failed start is returned again each time and never
  // retried.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started;
}

// Formats only the address, without the port, for IPv4 or IPv6; any other family leaves the zeroed
// buffer, so the result is empty, and callers take that as a sign to skip the entry.
std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Host-not-found and no-data both read as "no such host"; any other code goes through
// win32::ReasonOf as a Windows error number.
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
struct lookup {
  // Guards every field below; the resolver thread is the only writer.
  std::mutex mu;
  std::condition_variable done;
  // The wait's predicate tests this, so a spurious wakeup or a late notify is never taken for an
  // answer.
  bool finished = false;
  int code = 0;
  std::vector<std::string> addrs;
};

}  // namespace

Result<std::vector<std::string>> lookupHost(const std::string& host, std::chrono::milliseconds timeout) {
  if (int e = startWinsock()) return Fail(Errorf("lookup %s: %s", host, lookupText(e)));
  // The detached thread holds its own copy of this pointer, so the struct stays alive until both
  // the caller and the resolver have let go of it.
  auto req = std::make_shared<lookup>();
  // The system resolver cannot be given a time limit, so it runs on a thread
  // of its own that is left behind when it takes too long.
  std::thread([req, name = win32::Wide(host)] {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* res = nullptr;
    // With no service name and a stream-socket hint, each address should appear once per family;
    // equal texts are still dropped below.
    int code = GetAddrInfoW(name.c_str(), nullptr, &hints, &res);
    std::vector<std::string> out;
    if (code == 0) {
      for (ADDRINFOW* ai = res; ai; ai = ai->ai_next) {
        std::string text = addrText(ai->ai_addr);
        if (text.empty()) continue;
        bool seen = false;
        for (const auto& s : out) seen = seen || s == text;
        if (!seen) out.push_back(text);
      }
      FreeAddrInfoW(res);
    }
    // If the caller has already timed out, this write still lands in the shared struct and is
    // freed with the thread's copy.
    std::lock_guard lock(req->mu);
    req->finished = true;
    req->code = code;
    req->addrs = std::move(out);
    req->done.notify_all();
  }).detach();
  std::unique_lock lock(req->mu);
  // This returns false only if finished is still unset when the time runs out; a zero timeout
  // checks once.
  if (!req->done.wait_for(lock, timeout, [&] { return req->finished; })) {
    return Fail(Errorf("lookup %s: i/o timeout", host));
  }
  if (req->code != 0) return Fail(Errorf("lookup %s: %s", host, lookupText(req->code)));
  // The addresses are moved out while the lock is still held.
  return std::move(req->addrs);
}

Result<std::vector<std::string>> interfaceAddrs() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow, GetAdaptersAddresses writes the needed size into size, so each retry resizes to
  // it; after four calls a persistent overflow falls through as an error.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // A machine with no adapters gives an empty list, not an error.
  if (rc == ERROR_NO_DATA) return std::vector<std::string>{};
  if (rc != ERROR_SUCCESS) return Fail(win32::PathError("route", "ip+net", rc));
  std::vector<std::string> out;
  // Each adapter's unicast addresses are listed in order, without removing duplicates; entries in
  // other families come out empty and are skipped.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      std::string text = addrText(u->Address.lpSockaddr);
      if (!text.empty()) out.push_back(text);
    }
  }
  return out;
}

Error dialTCP(const std::string& addr, std::chrono::milliseconds timeout) {
  // The split is at the last colon, so "[::1]:443" gives host "[::1]", which becomes "::1", and
  // port "443"; ":8080" has an empty host and dials 127.0.0.1.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("dial tcp %s: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = addr.substr(colon + 1);
  if (int e = startWinsock()) return Errorf("dial tcp %s: %s", addr, win32::ReasonOf(static_cast<DWORD>(e)));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be numeric: "http" fails the lookup.
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* res = nullptr;
  int rc = GetAddrInfoW(win32::Wide(host.empty() ? "127.0.0.1" : host).c_str(), win32::Wide(port).c_str(), &hints,
                        &res);
  if (rc != 0) return Errorf("dial tcp %s: lookup %s: %s", addr, host, lookupText(rc));
  // One deadline covers every address, so a later address gets only the time that is left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // This is reported if no address attempt sets another error.
  DWORD lastErr = WSAECONNREFUSED;
  bool timedOut = false;
  for (ADDRINFOW* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = WSASocketW(ai->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      lastErr = static_cast<DWORD>(WSAGetLastError());
      continue;
    }
    u_long nonBlocking = 1;
    int err = 0;
    // Non-blocking mode makes connect return WSAEWOULDBLOCK, so the wait is bounded by select.
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
      err = WSAGetLastError();
    } else if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::microseconds(0);
        // For example, 2.5 s left gives {2, 500000}; a passed deadline gives a zero timeval, so
        // select only polls.
        timeval tv{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
        // A refused connection shows in the exception set on Windows, not
        // in the write set.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        int n = select(0, nullptr, &writable, &failed, &tv);
        // A timeout ends the whole dial after this address; the remaining addresses are not tried.
        if (n == 0) {
          err = WSAETIMEDOUT;
          timedOut = true;
        } else if (n == SOCKET_ERROR) {
          err = WSAGetLastError();
        } else {
          int len = sizeof err;
          // Readiness alone does not give the outcome: SO_ERROR is 0 on a connection, else the
          // connect error, such as a refusal.
          if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
        }
      }
    }
    // The socket is closed in every case, even on success: only reachability is tested.
    closesocket(s);
    if (err == 0) {
      FreeAddrInfoW(res);
      return {};
    }
    lastErr = static_cast<DWORD>(err);
    if (timedOut) break;
  }
  FreeAddrInfoW(res);
  // A timeout is reported with ETIMEDOUT; other errors are mapped by win32::ErrnoOf.
  if (timedOut) return Error::Make(strfmt::Sprintf("dial tcp %s: i/o timeout", addr), {}, ETIMEDOUT);
  return Error::Make(strfmt::Sprintf("dial tcp %s: connect: %s", addr, win32::ReasonOf(lastErr)), {},
                     win32::ErrnoOf(lastErr));
}

// The Windows build reads no disk usage: the disk row is always skipped
// and health shows no disk line.
Result<fsStats> statFS(const std::string& path) {
  return Fail(Errorf("statfs %s: disk usage is not read on Windows", path));
}

}  // namespace zun::cliapp
