// The Winsock connect that the probes and diagnosis share, on loopback
// listeners of the test's own: what it returns and which address's error
// it reports.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <string>
#include <vector>

#include "http/tcp_windows.h"
#include "loopback_windows.h"

namespace zun::http {
namespace {

using namespace std::chrono_literals;
using testutil::Listener;

// A list of addresses as the resolver gives it: loopback ports, and 0 for
// an address of a family that no socket can be made for.
class AddrList {
 public:
  explicit AddrList(const std::vector<int>& ports) {
    for (int port : ports) {
      sockaddr_in& sa = addrs_.emplace_back();
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<u_short>(port));
      ADDRINFOW& ai = nodes_.emplace_back();
      ai.ai_family = port ? AF_INET : kNoFamily;
      ai.ai_socktype = SOCK_STREAM;
      ai.ai_protocol = IPPROTO_TCP;
      ai.ai_addrlen = sizeof sa;
      ai.ai_addr = reinterpret_cast<sockaddr*>(&sa);
    }
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ai_next = &nodes_[i + 1];
  }
  const ADDRINFOW* head() const { return nodes_.empty() ? nullptr : &nodes_.front(); }

  static constexpr int kNoFamily = 4242;

 private:
  std::list<sockaddr_in> addrs_;  // stays where it is as it grows
  std::vector<ADDRINFOW> nodes_;
};

TEST(ConnectTCPWindows, ReturnsANonBlockingSocketThatChildrenDoNotInherit) {
  Listener l;
  ASSERT_NE(l.port(), 0);
  AddrList addrs({l.port()});
  TCPConnect c = ConnectTCP(addrs.head(), std::chrono::steady_clock::now() + 5s);
  ASSERT_NE(c.sock, INVALID_SOCKET) << c.err;
  char b;
  EXPECT_EQ(recv(c.sock, &b, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(c.sock), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  closesocket(c.sock);
}

TEST(ConnectTCPWindows, TriesTheAddressesInOrderAndReportsTheLastError) {
  Listener open;
  Listener closed;
  testutil::FullListener full;
  ASSERT_NE(open.port(), 0);
  ASSERT_NE(closed.port(), 0);
  ASSERT_NE(full.port(), 0) << "the listener's queue could not be filled";
  closed.Close();
  // What making a socket of the unknown family fails with.
  SOCKET none = WSASocketW(AddrList::kNoFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  ASSERT_EQ(none, INVALID_SOCKET);
  int noFamily = WSAGetLastError();
  ASSERT_NE(noFamily, WSAECONNREFUSED);

  struct Case {
    const char* name;
    std::vector<int> ports;
    bool connects;
    int err;
    bool timedOut;
  };
  const Case cases[] = {
      {"refused, then one that answers", {closed.port(), open.port()}, true, 0, false},
      {"no socket, then one that answers", {0, open.port()}, true, 0, false},
      {"refused, then no socket", {closed.port(), 0}, false, noFamily, false},
      {"no socket, then refused", {0, closed.port()}, false, WSAECONNREFUSED, false},
      {"the deadline passes on the first", {full.port(), open.port()}, false, WSAETIMEDOUT, true},
  };
  for (const auto& c : cases) {
    AddrList addrs(c.ports);
    TCPConnect r = ConnectTCP(addrs.head(), std::chrono::steady_clock::now() + 500ms);
    EXPECT_EQ(r.sock != INVALID_SOCKET, c.connects) << c.name;
    EXPECT_EQ(r.timedOut, c.timedOut) << c.name;
    if (r.sock != INVALID_SOCKET) {
      closesocket(r.sock);
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace zun::http
