// The plain http:// probe against a loopback listener that answers as told:
// the exact request it sends, the status it reads, and how each failure reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/body.h"
#include "http/http.h"

namespace zun::http {
namespace {

enum class After { close, reset, hang };

// A listener on a free port of 127.0.0.1; false (and a test failure) when
// none could be made.
bool listenOnLoopback(int* fd, int* port) {
  *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (*fd < 0 || ::bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(*fd, 1) != 0 ||
      ::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ADD_FAILURE() << "listener: " << errno;
    return false;
  }
  *port = ntohs(sa.sin_port);
  return true;
}

// One connection on 127.0.0.1: reads the request head, writes the answer,
// then closes, resets or waits for the client to hang up.
class OneShotServer {
 public:
  OneShotServer(std::string answer, After then) {
    if (!listenOnLoopback(&fd_, &port_)) return;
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
      if (then == After::reset) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else if (then == After::hang) {
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  ~OneShotServer() {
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

// The time limits of a case that ends before them: long, so that a busy
// machine, slow to schedule the server's pieces, never turns it into a
// time-out.
ProbeOptions patient() {
  ProbeOptions o;
  o.connectTimeoutMs = 20000;
  o.totalTimeoutMs = 20000;
  return o;
}

// The limits of a case whose outcome is the time-out: short, as each such
// case waits them out.
ProbeOptions quick() {
  ProbeOptions o;
  o.connectTimeoutMs = 1500;
  o.totalTimeoutMs = 1000;
  return o;
}

TEST(Probe, SendsCurlsRequestAndReadsTheFinalStatus) {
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
    OneShotServer server(c.answer, After::hang);  // the body is not waited for
    auto status = Probe(server.addr(), "site.test", false, patient());
    ASSERT_TRUE(status) << c.answer << ": " << status.error().Message();
    EXPECT_EQ(*status, c.status) << c.answer;
    EXPECT_EQ(server.takeRequest(),
              "GET / HTTP/1.1\r\nHost: site.test\r\nUser-Agent: " + ProbeUserAgent() + "\r\nAccept: */*\r\n\r\n");
  }
  EXPECT_TRUE(ProbeUserAgent().starts_with("zun-diagnose/")) << ProbeUserAgent();
}

// A client's User-Agent is sent as given; one that could end the header
// is refused before any connection.
TEST(Probe, SendsTheUserAgentGiven) {
  OneShotServer server("HTTP/1.1 403 Forbidden\r\n\r\n", After::hang);
  ProbeOptions o = patient();
  o.userAgent = "curl/7.88.1";
  auto status = Probe(server.addr(), "site.test", false, o);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 403);
  EXPECT_EQ(server.takeRequest(), "GET / HTTP/1.1\r\nHost: site.test\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n");
  for (const char* bad : {"a\r\nX-Injected: 1", "a\nb", "tab\there", "del\x7f"}) {
    o.userAgent = bad;
    auto refused = Probe("127.0.0.1:1", "site.test", false, o);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "Get \"http://site.test/\": invalid User-Agent") << bad;
  }
}

TEST(Probe, FailuresReadAsTheSystemWordsThem) {
  const std::string longLine = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70000, 'a') + "\r\n\r\n";
  struct {
    const char* answer;
    After then;
    std::string suffix;  // after "Get \"http://site.test/\": "
    bool timeout;
    int errnum;
  } cases[] = {
      {"", After::close, "EOF", false, 0},
      {"HTTP/1.1 200 OK\r\nServer: x", After::close, "unexpected EOF", false, 0},
      {"SSH-2.0-OpenSSH_9.2\r\n", After::hang, "malformed HTTP response", false, 0},
      {"HTTP/1.1 2000 OK\r\n\r\n", After::hang, "malformed HTTP response", false, 0},
      {"", After::reset, "read tcp %addr: connection reset by peer", false, ECONNRESET},
      {"", After::hang, "dial tcp %addr: i/o timeout", true, 0},
      {"HTTP/1.1 200 OK\r\n", After::hang, "i/o timeout (awaiting the response)", true, 0},
      // A head line past 64 KiB is not a response worth reading on.
      {longLine.c_str(), After::hang, "malformed HTTP response", false, 0},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.answer, c.then);
    auto status = Probe(server.addr(), "site.test", false, c.timeout ? quick() : patient());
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

// A 404's first bytes are read (to tell the web server's own page from a
// site's); no other body is. The probe stops as soon as the head says the
// body is all there, not at its time limit.
TEST(ProbePage, TheFirstBytesOfA404sBody) {
  const std::string forty(40, 'p');
  struct {
    const char* name;
    std::string answer;
    After then;
    int status;
    std::string body;
  } cases[] = {
      {"whole, by its length", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", After::hang, 404, "hello"},
      {"cut at the limit", "HTTP/1.1 404 Not Found\r\nContent-Length: 40\r\n\r\n" + forty, After::hang, 404,
       forty.substr(0, 32)},
      {"chunked, to its last chunk",
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", After::hang, 404,
       "5\r\nhello\r\n0\r\n\r\n"},
      {"to the connection's end", "HTTP/1.0 404 Not Found\r\n\r\nbye", After::close, 404, "bye"},
      {"another status: not read", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", After::hang, 200, ""},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.answer, c.then);
    ProbeOptions opts = quick();
    opts.totalTimeoutMs = 30000;
    opts.notFoundBodyLimit = 32;
    auto start = std::chrono::steady_clock::now();
    auto reply = ProbePage(server.addr(), "site.test", false, opts);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Message();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name << ": waited for the limit";
  }
  // A body that stops short: what came before the time ran out, no error.
  OneShotServer slow("HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nabc", After::hang);
  ProbeOptions opts = quick();
  opts.notFoundBodyLimit = 32;
  auto reply = ProbePage(slow.addr(), "site.test", false, opts);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "abc");
}

// The descriptor of this process's socket whose own port is port: the
// probe's end of a loopback connection.
int socketWithPort(uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
        ntohs(sa.sin_port) == port) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// One connection on 127.0.0.1 that answers in pieces, each sent with
// TCP_NODELAY only once the probe has read everything before it, so every
// piece is a read of its own; then, when endless is given, sends it over
// and over until the probe hangs up.
class PiecewiseServer {
 public:
  PiecewiseServer(std::vector<std::string> pieces, std::string endless = "") {
    if (!listenOnLoopback(&fd_, &port_)) return;
    thread_ = std::thread([this, pieces = std::move(pieces), endless = std::move(endless)] {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int client = socketWithPort(ntohs(peer.sin_port));
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // On loopback a send is in the reader's queue when it returns: an
      // empty queue means the probe has taken it.
      auto taken = [&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int queued = 0;
        while (::ioctl(client, FIONREAD, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
      };
      for (const auto& piece : pieces) {
        if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
        if (client >= 0) taken();
      }
      if (!endless.empty()) {
        while (::send(c, endless.data(), endless.size(), MSG_NOSIGNAL) > 0) {
        }
      }
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~PiecewiseServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each byte alone.
std::vector<std::string> bytes(std::string_view text) {
  std::vector<std::string> out;
  for (char ch : text) out.emplace_back(1, ch);
  return out;
}

// A head line (its "\r" included) of exactly n bytes.
std::string headerOf(size_t n) { return "X-Filler: " + std::string(n - 11, 'a') + "\r"; }

// A 404 whose body comes in reads of its own after the head.
TEST(ProbePage, ABodyInLaterReads) {
  PiecewiseServer server({"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r", "\nhe", "l", "lo"});
  ProbeOptions opts = quick();
  opts.totalTimeoutMs = 30000;
  opts.notFoundBodyLimit = 32;
  auto reply = ProbePage(server.addr(), "site.test", false, opts);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "hello");
}

// Heads cut into reads at every awkward place read as if they came whole;
// the 64 KiB line limit holds wherever the reads fall.
TEST(Probe, HeadsSplitAcrossReads) {
  const std::string limit = headerOf(64 * 1024), over = headerOf(64 * 1024 + 1);
  auto thirds = [](const std::string& line) {
    return std::vector<std::string>{"HTTP/1.1 200 OK\r\n" + line.substr(0, 1000), line.substr(1000, 40000),
                                    line.substr(41000) + "\n\r\n"};
  };
  struct {
    std::string name;
    std::vector<std::string> pieces;
    int status;          // 0: fails
    std::string suffix;  // the failure's words after "Get \"http://site.test/\": "
  } cases[] = {
      {"byte by byte", bytes("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody"), 200, ""},
      {"inside CRLF", {"HTTP/1.1 201 Created\r", "\n\r", "\n"}, 201, ""},
      {"inside the status line", {"HT", "TP/1.1 2", "04 No", " Content\r\n", "\r\n"}, 204, ""},
      {"bare LF", {"HTTP/1.0 404 Not Found\n", "X: y\n", "\n"}, 404, ""},
      {"CR alone inside a line", {"HTTP/1.1 200 OK\rX: y\r\n", "A: b\rc\r\n\r\n"}, 200, ""},
      {"interim answers split", {"HTTP/1.1 100 Cont", "inue\r\n\r", "\nHTTP/1.1 103 E\r\nLink: <", "/a>\r\n", "\r",
                                 "\nHTTP/1.1 30", "1 Moved\r\n\r\n"}, 301, ""},
      {"interim answer byte by byte", bytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"), 200, ""},
      {"NUL in a header", {std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27)}, 200, ""},
      {"line of 64 KiB", thirds(limit), 200, ""},
      {"line of 64 KiB and 1", thirds(over), 0, "malformed HTTP response"},
      {"status line of 64 KiB", {"HTTP/1.1 200 " + std::string(64 * 1024 - 14, 'r'), "\r", "\n\r\n"}, 200, ""},
      {"status line of 64 KiB and 1", {"HTTP/1.1 200 " + std::string(64 * 1024 - 13, 'r'), "\r", "\n\r\n"}, 0,
       "malformed HTTP response"},
      {"line of 64 KiB and 1 byte by byte at its end", {"HTTP/1.1 200 OK\r\n" + over.substr(0, over.size() - 2),
                                                        over.substr(over.size() - 2, 1), "\r", "\n\r\n"},
       0, "malformed HTTP response"},
      {"CR that ends no line", {"HTTP/1.1 200\r\r\n", "\r\n"}, 0, "malformed HTTP response"},
      {"NUL in the status", {std::string("HTTP/1.1 2\0" "0 OK\r\n\r\n", 19)}, 0, "malformed HTTP response"},
      {"interim answer and then nothing", {"HTTP/1.1 100 Continue\r", "\n"}, 0, "i/o timeout (awaiting the response)"},
  };
  for (const auto& c : cases) {
    PiecewiseServer server(c.pieces);
    bool timesOut = c.suffix.starts_with("i/o timeout");
    auto status = Probe(server.addr(), "site.test", false, timesOut ? quick() : patient());
    if (c.status) {
      ASSERT_TRUE(status) << c.name << ": " << status.error().Message();
      EXPECT_EQ(*status, c.status) << c.name;
    } else {
      ASSERT_FALSE(status) << c.name << ": " << *status;
      EXPECT_EQ(status.error().Message(), "Get \"http://site.test/\": " + c.suffix) << c.name;
    }
  }
}

// A server that never ends its head, or never ends one line of it, costs
// the probe its time limit or the line limit, not unbounded memory.
TEST(Probe, EndlessHeads) {
  struct {
    std::string name, first, endless, suffix;
    bool timeout;
  } cases[] = {
      {"endless header lines", "HTTP/1.1 200 OK\r\n", "X-More: yes\r\n", "i/o timeout (awaiting the response)", true},
      // Where the time runs out in it decides the words; only the kind is sure.
      {"endless interim answers", "", "HTTP/1.1 100 Continue\r\n\r\n", "", true},
      {"endless line", "HTTP/1.1 200 OK\r\nX: ", std::string(4096, 'a'), "malformed HTTP response", false},
  };
  for (const auto& c : cases) {
    PiecewiseServer server(c.first.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.first},
                           c.endless);
    auto status = Probe(server.addr(), "site.test", false, c.timeout ? quick() : patient());
    ASSERT_FALSE(status) << c.name << ": " << *status;
    if (!c.suffix.empty()) {
      EXPECT_EQ(status.error().Message(), "Get \"http://site.test/\": " + c.suffix) << c.name;
    }
    EXPECT_EQ(errors::Is(status.error(), ErrTimeout), c.timeout) << c.name;
  }
}

TEST(Probe, RefusedConnection) {
  std::string addr;
  {
    OneShotServer gone("", After::close);
    addr = gone.addr();
  }  // closed: nothing listens there now
  auto status = Probe(addr, "site.test", false, patient());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "Get \"http://site.test/\": dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(errors::IsErrno(status.error(), ECONNREFUSED));
}

TEST(Probe, HostsThatWouldChangeTheRequestAreRefused) {
  for (std::string host : {std::string(""), std::string("a\r\nX-Evil: 1"), std::string("a b"), std::string("a\x01z"),
                           std::string("a/b"), std::string("user@a"), std::string("a\x7f")}) {
    OneShotServer server("HTTP/1.1 200 OK\r\n\r\n", After::close);
    auto status = Probe(server.addr(), host, false, patient());
    ASSERT_FALSE(status) << host;
    EXPECT_NE(status.error().Message().find(": invalid host name"), std::string::npos) << status.error().Message();
  }
}

// Read as a client reads it, a body that ends before the end its framing
// announces is cut short; a whole one, one without framing that ends with
// the connection, or one longer than the cap is not.
TEST(ProbePage, AWholeBodyAsAClientReadsIt) {
  const std::string twenty(20, 'z');
  struct {
    const char* name;
    std::string answer;
    After then;
    bool cutShort;
    uint64_t received;
    int64_t expected;
  } cases[] = {
      {"whole, by its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", After::hang, false, 5, 5},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", After::close, true, 3, 10},
      {"short of its length, reset", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", After::reset, true, 3, 10},
      {"chunked, to its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       After::hang, false, 8, -1},
      {"chunked, without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       After::close, true, 5, -1},
      {"chunked, in the middle of a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhel",
       After::close, true, 3, -1},
      {"no framing: to the connection's end", "HTTP/1.0 200 OK\r\n\r\nbye", After::close, false, 3, -1},
      {"no body by its status", "HTTP/1.1 204 No Content\r\n\r\n", After::hang, false, 0, -1},
      {"longer than the cap", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + twenty, After::hang, false, 20, 20},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.answer, c.then);
    ProbeOptions opts = patient();
    opts.wholeBodyCap = 16;
    auto start = std::chrono::steady_clock::now();
    auto reply = ProbePage(server.addr(), "site.test", false, opts);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Message();
    EXPECT_EQ(reply->cutShort, c.cutShort) << c.name;
    EXPECT_EQ(reply->bodyReceived, c.received) << c.name;
    EXPECT_EQ(reply->bodyExpected, c.expected) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name << ": waited for the limit";
  }
}

// The chunked framing followed whatever pieces the bytes come in.
TEST(BodyProgress, ChunkedFramingInAnyPieces) {
  const std::string head = "Transfer-Encoding: chunked\n";
  const std::string body = "4\r\nwiki\r\n5;ext\r\npedia\r\n0\r\n\r\n";
  for (size_t piece : {1u, 2u, 3u, 7u, 100u}) {
    BodyProgress p(head, 200);
    for (size_t at = 0; at < body.size(); at += piece) {
      EXPECT_FALSE(p.complete()) << piece << " at " << at;
      p.feed(std::string_view(body).substr(at, piece));
    }
    EXPECT_TRUE(p.complete()) << piece;
    EXPECT_EQ(p.received(), 9u) << piece;
  }
  struct {
    const char* name;
    std::string head;
    std::string bytes;
    bool complete;
    bool framed;
  } cases[] = {
      {"a length reached", "Content-Length: 3\n", "abc", true, true},
      {"a length not reached", "Content-Length: 3\n", "ab", false, true},
      {"chunked decides over a length", "Content-Length: 3\nTransfer-Encoding: chunked\n", "abc", false, true},
      {"a malformed chunk size never ends", "Transfer-Encoding: chunked\n", "zz\r\n0\r\n\r\n", false, true},
      {"an empty length", "Content-Length: 0\n", "", true, true},
      {"no framing", "", "abc", false, false},
  };
  for (const auto& c : cases) {
    BodyProgress p(c.head, 200);
    p.feed(c.bytes);
    EXPECT_EQ(p.complete(), c.complete) << c.name;
    EXPECT_EQ(p.framed(), c.framed) << c.name;
  }
}

}  // namespace
}  // namespace zun::http
