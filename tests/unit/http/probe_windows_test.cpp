// The probe of the Windows build against loopback servers of the test's
// own: what it sends, the status it reports, and its failures in the unix
// build's words. (TLS against a real web server is in the end-to-end
// tests under wine.)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "http/http.h"
#include "loopback_windows.h"

namespace zun::http {
namespace {

// A loopback listener that takes one connection, reads the request head,
// then answers with the reply (in pieces when asked; then keeps the
// connection open when asked), or says nothing; or, without reading,
// answers or closes at once.
class OneShotServer {
 public:
  enum class Mode { answer, answerThenSilent, silent, answerAtOnce, closeAtOnce };

  OneShotServer(std::string reply, Mode m = Mode::answer, size_t piece = 0)
      : reply_(std::move(reply)), mode_(m), piece_(piece) {
    s_ = testutil::listenOnLoopback(4, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    closesocket(s_);
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The bytes received before the answer.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serve() {
    SOCKET c = accept(s_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    if (mode_ != Mode::closeAtOnce && mode_ != Mode::answerAtOnce) {
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
    }
    if (mode_ == Mode::answer || mode_ == Mode::answerThenSilent || mode_ == Mode::answerAtOnce) {
      size_t step = piece_ ? piece_ : reply_.size();
      for (size_t at = 0; at < reply_.size(); at += step) {
        send(c, reply_.data() + at, static_cast<int>(std::min(step, reply_.size() - at)), 0);
      }
    }
    if (mode_ == Mode::silent || mode_ == Mode::answerThenSilent) {
      // Keeps the connection open until the probe gives up.
      char b;
      recv(c, &b, 1, 0);
    }
    closesocket(c);
  }

  std::string reply_;
  Mode mode_;
  size_t piece_;
  SOCKET s_ = INVALID_SOCKET;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(ProbeWindows, SendsCurlsGETAndReportsTheFinalStatus) {
  struct Case {
    const char* name;
    std::string reply;
    size_t piece;
    int status;
  };
  const Case cases[] = {
      {"redirect not followed", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere/\r\n\r\n", 0, 301},
      {"body not read", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'x'), 0, 200},
      {"no reason phrase, bare line feeds", "HTTP/1.0 404\nServer: t\n\n", 0, 404},
      {"interim answers skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 503 No\r\n\r\n",
       0, 503},
      {"head in one-byte pieces", "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", 1, 204},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply, OneShotServer::Mode::answer, c.piece);
    auto status = Probe(server.addr(), "app.example.test", false);
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().Message();
    EXPECT_EQ(*status, c.status) << c.name;
    EXPECT_EQ(server.request(), "GET / HTTP/1.1\r\nHost: app.example.test\r\nUser-Agent: " + ProbeUserAgent() +
                                    "\r\nAccept: */*\r\n\r\n")
        << c.name;
  }
}

// A 404's first bytes are read, up to the end its head gives or the limit;
// no other body is.
TEST(ProbeWindows, TheFirstBytesOfA404sBody) {
  struct Case {
    const char* name;
    std::string reply;
    size_t piece;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"whole, by its length", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", 0, 404, "hello"},
      {"in one-byte pieces", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", 1, 404, "hello"},
      {"cut at the limit", "HTTP/1.1 404 Not Found\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'p'), 0, 404,
       std::string(32, 'p')},
      {"another status: not read", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 200, ""},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply, OneShotServer::Mode::answerThenSilent, c.piece);
    ProbeOptions opts;
    opts.totalTimeoutMs = 30000;
    opts.notFoundBodyLimit = 32;
    auto start = std::chrono::steady_clock::now();
    auto reply = ProbePage(server.addr(), "app.example.test", false, opts);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().Message();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name << ": waited for the limit";
  }
}

TEST(ProbeWindows, FailuresReadAsTheUnixBuildWordsThem) {
  ProbeOptions quick;
  quick.connectTimeoutMs = 1500;
  quick.totalTimeoutMs = 400;

  {
    OneShotServer server("", OneShotServer::Mode::silent);
    auto started = std::chrono::steady_clock::now();
    auto r = Probe(server.addr(), "site.test", false, quick);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "Get \"http://site.test/\": dial tcp " + server.addr() + ": i/o timeout");
    EXPECT_TRUE(errors::Is(r.error(), ErrTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  {
    // The connection is neither taken nor refused: the connect limit ends
    // the probe long before the total one.
    testutil::FullListener full;
    ASSERT_NE(full.port(), 0) << "the listener's queue could not be filled";
    ProbeOptions connectOnly;
    connectOnly.connectTimeoutMs = 300;
    connectOnly.totalTimeoutMs = 60000;
    auto started = std::chrono::steady_clock::now();
    auto r = Probe(full.addr(), "site.test", false, connectOnly);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "Get \"http://site.test/\": dial tcp " + full.addr() + ": i/o timeout");
    EXPECT_TRUE(errors::Is(r.error(), ErrTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
  {
    // The status line came, the rest of the head did not.
    OneShotServer server("HTTP/1.1 200 OK\r\nX-Slow: ", OneShotServer::Mode::answerThenSilent);
    auto r = Probe(server.addr(), "site.test", false, quick);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "Get \"http://site.test/\": i/o timeout (awaiting the response)");
    EXPECT_TRUE(errors::Is(r.error(), ErrTimeout));
  }
  {
    // The server ended the connection after a partial head.
    OneShotServer server("HTTP/1.1 200 OK\r\nX-Slow: ");
    auto r = Probe(server.addr(), "site.test", false, quick);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "Get \"http://site.test/\": EOF");
  }
  {
    OneShotServer server("", OneShotServer::Mode::closeAtOnce);
    auto r = Probe(server.addr(), "site.test", false, quick);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message() == "Get \"http://site.test/\": EOF" ||
                r.error().Message().starts_with("Get \"http://site.test/\": write tcp " + server.addr()) ||
                r.error().Message().starts_with("Get \"http://site.test/\": read tcp " + server.addr()))
        << r.error().Message();
  }
  {
    OneShotServer server("SSH-2.0-OpenSSH\r\n\r\n");
    auto r = Probe(server.addr(), "site.test", false, quick);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "Get \"http://site.test/\": malformed HTTP response");
  }
  std::string closedAddr;
  {
    OneShotServer server("", OneShotServer::Mode::closeAtOnce);
    closedAddr = server.addr();
  }
  auto refused = Probe(closedAddr, "site.test", true, quick);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "Get \"https://site.test/\": dial tcp " + closedAddr + ": connect: connection refused");
  EXPECT_TRUE(errors::IsErrno(refused.error(), ECONNREFUSED));

  for (const char* host : {"", "a b", "x/y", "user@site.test"}) {
    auto bad = Probe(closedAddr, host, false, quick);
    ASSERT_FALSE(bad.has_value()) << host;
    EXPECT_EQ(bad.error().Message(), std::string("Get \"http://") + host + "/\": invalid host name");
  }
}

// A server that is no TLS server fails the handshake with an error, not
// a status and not a crash.
TEST(ProbeWindows, APlainServerOnTheTLSPortFailsTheHandshake) {
  OneShotServer server("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", OneShotServer::Mode::answerAtOnce);
  auto r = Probe(server.addr(), "site.test", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("Get \"https://site.test/\": ")) << r.error().Message();
  EXPECT_FALSE(errors::Is(r.error(), ErrTimeout)) << r.error().Message();
}

TEST(GetWindows, DownloadsAreRefused) {
  auto r = GetBounded("https://user:secret@example.test/x", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Get \"https://user:xxxxx@example.test/x\": downloads are not available in the Windows build");
}

}  // namespace
}  // namespace zun::http
