// The plain http:// probe against a loopback listener that answers as told:
// the exact request it sends, the status it reads, and how each failure reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "http/http.h"

namespace zun::http {
namespace {

enum class after { close, reset, hang };

// One connection on 127.0.0.1: reads the request head, writes the answer,
// then closes, resets or waits for the client to hang up.
class oneShotServer {
 public:
  oneShotServer(std::string answer, after then) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "listener: " << errno;
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, answer = std::move(answer), then] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (then == after::reset) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else if (then == after::hang) {
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  ~oneShotServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that got no client
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Read once the probe has returned and the server is done.
  std::string takeRequest() {
    if (thread_.joinable()) thread_.join();
    return request;
  }

  std::string request;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

ProbeOptions quick() {
  ProbeOptions o;
  o.connectTimeoutMs = 1500;
  o.totalTimeoutMs = 400;
  return o;
}

TEST(Probe, SendsTheBareRequestAndReadsTheFinalStatus) {
  struct {
    const char* answer;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200},
      {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere.test/\r\n\r\n", 302},  // not followed
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 502 Bad Gateway\r\n\r\n",
       502},
      {"HTTP/1.0 404 Not Found\n\n", 404},
      {"HTTP/1.1 204\r\n\r\n", 204},
  };
  for (const auto& c : cases) {
    oneShotServer server(c.answer, after::hang);  // the body is not waited for
    auto status = Probe(server.addr(), "site.test", false, quick());
    ASSERT_TRUE(status) << c.answer << ": " << status.error().Message();
    EXPECT_EQ(*status, c.status) << c.answer;
    EXPECT_EQ(server.takeRequest(), "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n");
  }
}

TEST(Probe, FailuresReadAsTheSystemWordsThem) {
  const std::string longLine = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70000, 'a') + "\r\n\r\n";
  struct {
    const char* answer;
    after then;
    std::string suffix;  // after "Get \"http://site.test/\": "
    bool timeout;
    int errnum;
  } cases[] = {
      {"", after::close, "EOF", false, 0},
      {"HTTP/1.1 200 OK\r\nServer: x", after::close, "unexpected EOF", false, 0},
      {"SSH-2.0-OpenSSH_9.2\r\n", after::hang, "malformed HTTP response", false, 0},
      {"HTTP/1.1 2000 OK\r\n\r\n", after::hang, "malformed HTTP response", false, 0},
      {"", after::reset, "read tcp %addr: connection reset by peer", false, ECONNRESET},
      {"", after::hang, "dial tcp %addr: i/o timeout", true, 0},
      {"HTTP/1.1 200 OK\r\n", after::hang, "i/o timeout (awaiting the response)", true, 0},
      // A head line past 64 KiB is not a response worth reading on.
      {longLine.c_str(), after::hang, "malformed HTTP response", false, 0},
  };
  for (const auto& c : cases) {
    oneShotServer server(c.answer, c.then);
    auto status = Probe(server.addr(), "site.test", false, quick());
    ASSERT_FALSE(status) << c.answer;
    std::string want = c.suffix;
    if (auto at = want.find("%addr"); at != std::string::npos) want.replace(at, 5, server.addr());
    EXPECT_EQ(status.error().Message(), "Get \"http://site.test/\": " + want) << c.answer;
    EXPECT_EQ(errors::Is(status.error(), ErrTimeout), c.timeout) << c.answer;
    if (c.errnum) {
      EXPECT_TRUE(errors::IsErrno(status.error(), c.errnum)) << c.answer;
    }
  }
}

TEST(Probe, RefusedConnection) {
  std::string addr;
  {
    oneShotServer gone("", after::close);
    addr = gone.addr();
  }  // closed: nothing listens there now
  auto status = Probe(addr, "site.test", false, quick());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "Get \"http://site.test/\": dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(errors::IsErrno(status.error(), ECONNREFUSED));
}

TEST(Probe, HostsThatWouldChangeTheRequestAreRefused) {
  for (std::string host : {std::string(""), std::string("a\r\nX-Evil: 1"), std::string("a b"), std::string("a\x01z"),
                           std::string("a/b"), std::string("user@a"), std::string("a\x7f")}) {
    oneShotServer server("HTTP/1.1 200 OK\r\n\r\n", after::close);
    auto status = Probe(server.addr(), host, false, quick());
    ASSERT_FALSE(status) << host;
    EXPECT_NE(status.error().Message().find(": invalid host name"), std::string::npos) << status.error().Message();
  }
}

}  // namespace
}  // namespace zun::http
