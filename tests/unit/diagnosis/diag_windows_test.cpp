// Diagnosis's operating-system calls on Windows, on this machine's own
// loopback: the resolver, the interface list and the dial; the disk
// figures, which are not read there.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "../http/loopback_windows.h"
#include "../testutil.h"
#include "diagnosis/diagnosis.h"
#include "diagnosis/platform.h"

namespace zun::diagnosis {
namespace {

using namespace std::chrono_literals;
using testutil::Listener;

// Linear search: true when item equals any element, false for an empty list.
bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(DiagWindows, LooksUpLocalhostAndListsLoopback) {
  // The name may resolve to the IPv4 loopback, the IPv6 one or both, so either passes. A numeric
  // literal must come back as itself, exactly one entry.
  auto addrs = lookupHost("localhost", 10s);
  ASSERT_TRUE(addrs) << addrs.error().Message();
  EXPECT_TRUE(contains(*addrs, "127.0.0.1") || contains(*addrs, "::1"));
  auto numeric = lookupHost("127.0.0.1", 10s);
  ASSERT_TRUE(numeric) << numeric.error().Message();
  EXPECT_EQ(*numeric, std::vector<std::string>{"127.0.0.1"});

  // Only checks that the list is non-empty and has no blank entries; the addresses depend on the
  // machine.
  auto local = interfaceAddrs();
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_FALSE(a.empty());
}

TEST(DiagWindows, DialsAListenerAndReportsARefusalAndATimeOut) {
  Listener l;
  ASSERT_NE(l.port(), 0);
  std::string addr = "127.0.0.1:" + std::to_string(l.port());
  // dialTCP returns an error value that is false on success, so EXPECT_FALSE means the dial to the
  // open listener connected. Message is printed only if it did not.
  auto ok = dialTCP(addr, 5s);
  EXPECT_FALSE(ok) << ok.Message();
  // After Close the same port is dialled again; nothing listens there, so the refusal text and
  // ECONNREFUSED are expected.
  l.Close();
  auto refused = dialTCP(addr, 5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(refused.Errno(), ECONNREFUSED);

  // A listener that neither takes nor refuses the connection.
  testutil::FullListener full;
  ASSERT_NE(full.port(), 0) << "the listener's queue could not be filled";
  // The short 300 ms budget is meant to run out while the connect stays pending, giving the
  // timeout text with ETIMEDOUT.
  auto timedOut = dialTCP(full.addr(), 300ms);
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut.Message(), "dial tcp " + full.addr() + ": i/o timeout");
  EXPECT_EQ(timedOut.Errno(), ETIMEDOUT);

  // An address without a port fails with a message naming the address as given.
  auto noPort = dialTCP("127.0.0.1", 5s);
  ASSERT_TRUE(noPort);
  EXPECT_EQ(noPort.Message(), "dial tcp 127.0.0.1: missing port in address");
}

TEST(DiagWindows, NoDiskFigures) {
  testutil::TempDir dir;
  // On Windows statFS returns an error rather than figures, and both usage helpers then give
  // nothing as well.
  auto st = statFS(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "statfs " + dir.path() + ": disk usage is not read on Windows");
  EXPECT_FALSE(diskUsagePercent(dir.path()));
  EXPECT_FALSE(diskUsageBytes(dir.path()));
}

}  // namespace
}  // namespace zun::diagnosis
