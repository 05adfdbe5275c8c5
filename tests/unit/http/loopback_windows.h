// Loopback listeners of the Windows tests that dial (they run under wine):
// one that takes connections into its queue, and one whose queue is full.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

namespace zun::testutil {

// A listening socket on a port of 127.0.0.1 that the system picks: the
// port, 0 when it could not be had.
inline SOCKET listenOnLoopback(int backlog, int* port) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  *port = 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(s, backlog) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    *port = ntohs(sa.sin_port);
  }
  return s;
}

// Connections wait in its queue, never taken; Close makes its port one
// that refuses.
class Listener {
 public:
  Listener() { s_ = listenOnLoopback(4, &port_); }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void Close() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  int port() const { return port_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
  int port_ = 0;
};

// Its queue of connections not yet taken is full: a further connect to it
// is neither accepted nor refused, so it waits until its caller gives up.
class FullListener {
 public:
  FullListener() {
    int port = 0;
    s_ = listenOnLoopback(1, &port);
    if (port == 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<u_short>(port));
    // Connects of our own take the queue's places; the first one that is
    // not taken in at once shows the queue full.
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
      SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      u_long nonBlocking = 1;
      ioctlsocket(c, FIONBIO, &nonBlocking);
      fillers_.push_back(c);
      if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) continue;
      fd_set done;
      FD_ZERO(&done);
      FD_SET(c, &done);
      timeval tv{0, 500000};
      full = select(0, nullptr, &done, nullptr, &tv) == 0;
    }
    if (full) port_ = port;
  }
  ~FullListener() {
    for (SOCKET c : fillers_) closesocket(c);
    closesocket(s_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  // 0 when the queue could not be filled.
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  SOCKET s_ = INVALID_SOCKET;
  std::vector<SOCKET> fillers_;
  int port_ = 0;
};

}  // namespace zun::testutil
