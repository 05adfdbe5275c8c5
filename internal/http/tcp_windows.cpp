// The non-blocking connect on Winsock.
#include "tcp_windows.h"

namespace zun::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One address: 0 and *out set when it connected, else the Winsock error
// (WSAETIMEDOUT and *timedOut when the deadline passed).
int connectOne(const ADDRINFOW* ai, SteadyClock::time_point deadline, SOCKET* out, bool* timedOut) {
  SOCKET s = WSASocketW(ai->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  u_long nonBlocking = 1;
  int err = 0;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    err = WSAGetLastError();
  } else if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()).count();
      if (us < 0) us = 0;
      timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
      // A refused connection shows in the exception set on Windows, not in
      // the write set.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      int n = select(0, nullptr, &writable, &failed, &tv);
      if (n == 0) {
        err = WSAETIMEDOUT;
        *timedOut = true;
      } else if (n == SOCKET_ERROR) {
        err = WSAGetLastError();
      } else {
        int len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
        // A failed connect without a recorded reason is still no connection.
        if (err == 0 && FD_ISSET(s, &failed)) err = WSAECONNRESET;
      }
    }
  }
  if (err == 0) {
    *out = s;
    return 0;
  }
  closesocket(s);
  return err;
}

}  // namespace

TCPConnect ConnectTCP(const ADDRINFOW* addrs, SteadyClock::time_point deadline) {
  TCPConnect c;
  c.err = WSAECONNREFUSED;
  for (const ADDRINFOW* ai = addrs; ai; ai = ai->ai_next) {
    c.err = connectOne(ai, deadline, &c.sock, &c.timedOut);
    if (c.err == 0 || c.timedOut) break;
  }
  return c;
}

}  // namespace zun::http
