// A TCP connect with a time limit on Winsock, for the Windows files that
// dial: the probes and diagnosis. Winsock must already be started.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

namespace zun::http {

// How a connect to a list of addresses ended.
struct TCPConnect {
  // The connected socket (non-blocking, not inherited by child processes),
  // the caller's to close; INVALID_SOCKET when no address connected.
  SOCKET sock = INVALID_SOCKET;
  // Without a socket: the Winsock error of the last address tried.
  int err = 0;
  // Without a socket: the deadline passed while an address was awaited.
  bool timedOut = false;
};

// Tries the addresses in order until one connects, each with a
// non-blocking connect awaited until the deadline; stops at the first one
// that outlives it. Every socket that is not returned is closed.
TCPConnect ConnectTCP(const ADDRINFOW* addrs, std::chrono::steady_clock::time_point deadline);

}  // namespace zun::http
