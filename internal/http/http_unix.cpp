// The requests on libcurl, loaded with dlopen at the first request: linked,
// it would be mapped and relocated at the start of every command. A plain
// http:// probe needs none of it: one request written on one socket and the
// status read back, which a health sweep does once per service.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "body.h"
#include "dynlib/dynlib.h"
#include "http.h"
#include "strfmt/strfmt.h"

namespace zun::http {

namespace {

struct CurlAPI {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  std::string loadError;
};

const CurlAPI& api() {
  static CurlAPI a;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why;
    void* lib = dynlib::Open({"libcurl.so.4", "libcurl.so"}, &why);
    if (!lib) {
      a.loadError = strfmt::Sprintf("the HTTP client library (libcurl) could not be loaded: %s", why);
      return;
    }
    bool ok = dynlib::Bind(lib, "curl_global_init", &a.global_init) && dynlib::Bind(lib, "curl_easy_init", &a.easy_init) &&
              dynlib::Bind(lib, "curl_easy_setopt", &a.easy_setopt) && dynlib::Bind(lib, "curl_easy_perform", &a.easy_perform) &&
              dynlib::Bind(lib, "curl_easy_getinfo", &a.easy_getinfo) && dynlib::Bind(lib, "curl_easy_cleanup", &a.easy_cleanup) &&
              dynlib::Bind(lib, "curl_easy_strerror", &a.easy_strerror) && dynlib::Bind(lib, "curl_slist_append", &a.slist_append) &&
              dynlib::Bind(lib, "curl_slist_free_all", &a.slist_free_all);
    if (!ok) {
      a.loadError = "the HTTP client library (libcurl) lacks a function the probes need";
      a.easy_init = nullptr;
      return;
    }
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      a.loadError = "the HTTP client library (libcurl) could not be initialised";
      a.easy_init = nullptr;
    }
  });
  return a;
}

using ProbeClock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll (0 once it has passed).
int msLeft(ProbeClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now()).count();
  return left > 0 ? static_cast<int>(left) + 1 : 0;  // rounded up: poll would wake just short of it
}

// A client across a network takes an answer slower than a server on the
// same machine makes it, so the server must hold what it cannot send yet
// (nginx in its buffers, then in a temporary file). Before the body is
// read, the server is let fill what the connection holds: reading is
// resumed once the bytes waiting here stop growing, or the server has
// ended the connection. An answer the server cannot hold is then seen cut
// short, as those clients see it; one it can costs a few milliseconds.
void letTheServerHold(int fd, ProbeClock::time_point deadline) {
  auto until = std::min(deadline, ProbeClock::now() + std::chrono::milliseconds(500));
  int last = -1;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || (queued == last && queued > 0)) return;
    last = queued;
    int ms = std::min(10, msLeft(until));
    if (ms == 0) return;
    pollfd p{fd, POLLRDHUP, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

// What a probe keeps of the body: nothing (the first byte of it ends the
// transfer), or the first bytes of a 404 answer's.
struct ProbeBody {
  const struct CurlAPI* c = nullptr;
  CURL* handle = nullptr;
  size_t notFoundLimit = 0;
  size_t anyLimit = 0;
  // Read whole, up to this many bytes (0: stop as the limits say).
  size_t wholeCap = 0;
  uint64_t received = 0;
  bool held = false;
  std::chrono::steady_clock::time_point deadline;
  bool started = false;
  std::string bytes;
  // The header lines of the latest answer (an interim one is replaced by
  // the next), each ended by a line feed; bounded.
  std::string head;
};

size_t keepHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* b = static_cast<ProbeBody*>(userdata);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    b->head.clear();
  } else if (b->head.size() + line.size() <= 64 * 1024) {
    b->head.append(line.substr(0, line.find_last_not_of("\r\n") + 1)).push_back('\n');
  }
  return size * n;
}

size_t stopAtBody(char* data, size_t size, size_t n, void* userdata) {
  auto* b = static_cast<ProbeBody*>(userdata);
  b->started = true;
  long status = 0;
  b->c->easy_getinfo(b->handle, CURLINFO_RESPONSE_CODE, &status);
  size_t limit = status == 404 ? std::max(b->notFoundLimit, b->anyLimit) : b->anyLimit;
  if (b->wholeCap > 0) {
    if (!b->held) {
      b->held = true;
      curl_socket_t fd = CURL_SOCKET_BAD;
      if (b->c->easy_getinfo(b->handle, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD) {
        letTheServerHold(fd, b->deadline);
      }
    }
    if (b->bytes.size() < limit) b->bytes.append(data, std::min(size * n, limit - b->bytes.size()));
    b->received += size * n;
    return b->received >= b->wholeCap ? 0 : size * n;
  }
  if (b->notFoundLimit == 0 && b->anyLimit == 0) return 0;
  if (limit == 0) return 0;
  b->bytes.append(data, std::min(size * n, limit - std::min(limit, b->bytes.size())));
  return b->bytes.size() >= limit ? 0 : size * n;
}

// Discards the header lines (curl would print them otherwise).
size_t ignoreHeader(char*, size_t size, size_t n, void*) { return size * n; }

// A failed transfer worded as the operating system words it where curl
// knows the system's reason; dialAddr is "<ip>:<port>" or "" when unknown.
Error transportError(const CurlAPI& c, CURLcode rc, const std::string& op, const std::string& dialAddr, long status,
                     long osErrno, const char* errbuf) {
  std::string dial = "dial tcp " + dialAddr;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      if (status > 0 || dialAddr.empty()) return Errorf("%s: %w (awaiting the response)", op, ErrTimeout);
      return Errorf("%s: %s: %w", op, dial, ErrTimeout);
    case CURLE_COULDNT_CONNECT:
      if (dialAddr.empty()) break;
      if (osErrno == ETIMEDOUT) return Errorf("%s: %s: %w", op, dial, ErrTimeout);
      if (osErrno != 0) {
        return Error::Make(strfmt::Sprintf("%s: %s: connect: %s", op, dial, errors::ErrnoText(osErrno)), {},
                           static_cast<int>(osErrno));
      }
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErrno != 0 && !dialAddr.empty()) {
        return Error::Make(strfmt::Sprintf("%s: %s %s: %s", op, rc == CURLE_RECV_ERROR ? "read tcp" : "write tcp",
                                           dialAddr, errors::ErrnoText(osErrno)),
                           {}, static_cast<int>(osErrno));
      }
      break;
    case CURLE_GOT_NOTHING:
      return Errorf("%s: EOF", op);
    case CURLE_SSL_CONNECT_ERROR: {
      std::string why = errbuf[0] ? errbuf : c.easy_strerror(rc);
      return Error::Make(strfmt::Sprintf("%s: %s", op, why), {ErrHandshake});
    }
    default:
      break;
  }
  std::string why = errbuf[0] ? errbuf : c.easy_strerror(rc);
  return Errorf("%s: %s", op, why);
}

// What every request sets: the time limit of the whole exchange, no
// signals, the error text, where the body goes; headers are dropped.
void setTransfer(const CurlAPI& c, CURL* h, int totalTimeoutMs, char* errbuf, curl_write_callback onBody,
                 void* data) {
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeoutMs));
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, data);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, ignoreHeader);
}

std::string hostOf(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }
std::string portOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? "" : addr.substr(colon + 1);
}

struct GetState {
  const CurlAPI* c = nullptr;
  CURL* handle = nullptr;
  BodySink* sink = nullptr;
  bool begun = false;
  bool stopped = false;  // ended on purpose: not a failure
  Error sinkErr;
};

size_t takeBody(char* data, size_t size, size_t n, void* userdata) {
  auto* st = static_cast<GetState*>(userdata);
  size_t len = size * n;
  if (!st->begun) {
    st->begun = true;
    long status = 0;
    st->c->easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!st->sink->Begin(static_cast<int>(status))) {
      st->stopped = true;
      return 0;
    }
  }
  bool stop = false;
  if (Error err = st->sink->Write(std::string_view(data, len), &stop)) {
    st->sinkErr = err;
    return 0;
  }
  if (stop) {
    st->stopped = true;
    return 0;
  }
  return len;
}

// The progress callback: curl calls it about once a second also while it
// waits, so a cancelled transfer stops without waiting for the server.
int askCancelled(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto cancelled = reinterpret_cast<bool (*)()>(data);
  return cancelled() ? 1 : 0;
}

// The trust store is OpenSSL's, so its variables name other certificates;
// curl's built-in bundle path would ignore them.
bool setTrustStore(const CurlAPI& c, CURL* h) {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file && *file && c.easy_setopt(h, CURLOPT_CAINFO, file) != CURLE_OK) return false;
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir && *dir && c.easy_setopt(h, CURLOPT_CAPATH, dir) != CURLE_OK) return false;
  return true;
}

// "<host>:<port>" of an https URL (443 when it names none), for messages
// about a connection that never came up.
std::string authorityOf(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  std::string auth = url.substr(start, url.find_first_of("/?#", start) - start);
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth.erase(0, at + 1);
  size_t close = auth.rfind(']');
  size_t colon = auth.rfind(':');
  bool hasPort = colon != std::string::npos && (close == std::string::npos || colon > close);
  if (auth.empty() || (hasPort && colon + 1 == auth.size())) return "";
  return hasPort ? auth : auth + ":443";
}

bool hasHTTPSScheme(const std::string& url) {
  static const char prefix[] = "https://";
  if (url.size() < sizeof prefix - 1) return false;
  for (size_t i = 0; i < sizeof prefix - 1; ++i) {
    char ch = url[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != prefix[i]) return false;
  }
  return true;
}

// ---- the plain http:// probe ----

// Waits for events on fd until the deadline; 0 on a time-out, else the
// poll result (-1 with errno on failure).
int waitFor(int fd, short events, ProbeClock::time_point deadline) {
  for (;;) {
    int ms = msLeft(deadline);
    if (ms == 0) return 0;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && ProbeClock::now() < deadline) continue;
    return n;
  }
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Error osError(const std::string& text, int errnum) { return Error::Make(text, {}, errnum); }

// "HTTP/<d>[.<d>] <3 digits>[ <reason>]": the status, or -1.
int parseStatusLine(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return -1;
  size_t i = 5;
  auto digit = [&](size_t at) { return at < line.size() && line[at] >= '0' && line[at] <= '9'; };
  if (!digit(i)) return -1;
  ++i;
  if (i < line.size() && line[i] == '.') {
    if (!digit(i + 1)) return -1;
    i += 2;
  }
  if (i >= line.size() || line[i] != ' ') return -1;
  ++i;
  if (!digit(i) || !digit(i + 1) || !digit(i + 2)) return -1;
  if (i + 3 < line.size() && line[i + 3] != ' ') return -1;
  int status = 0;
  std::from_chars(line.data() + i, line.data() + i + 3, status);
  return status >= 100 ? status : -1;
}

// Reads the response head line by line: the status line, then header lines
// up to the empty one. Interim answers (1xx other than 101) are skipped, as
// every client does; the final status is the result once its head is in.
class HeadReader {
 public:
  // Takes the next bytes; true once the final head is complete.
  bool feed(std::string_view data) {
    while (!data.empty()) {
      size_t end = data.find('\n');
      std::string_view piece = data.substr(0, end);
      if (line_.size() + piece.size() > kMaxLine) {
        malformed = true;
        return true;
      }
      line_.append(piece);
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (!inHead_) {
        status = parseStatusLine(line_);
        if (status < 0) {
          malformed = true;
          return true;
        }
        inHead_ = true;
        head.clear();
      } else if (line_.empty()) {
        if (status >= 200 || status == 101) {
          rest.assign(data);
          return true;
        }
        inHead_ = false;  // an interim answer: the real one follows
        status = 0;
      } else {
        head.append(line_).push_back('\n');
      }
      line_.clear();
    }
    return false;
  }
  bool started() const { return inHead_ || !line_.empty(); }

  int status = 0;  // > 0 once a status line was read
  bool malformed = false;
  std::string head;  // the header lines of the answer, each ended by a line feed
  std::string rest;  // what followed the head in the bytes that completed it

 private:
  static constexpr size_t kMaxLine = 64 * 1024;
  std::string line_;
  bool inHead_ = false;
};

// The first bytes of the body after a head: what is enough (bodyEnough),
// or what came before the connection ended, failed or the time ran out.
std::string readBody(int fd, const HeadReader& head, size_t limit, ProbeClock::time_point deadline) {
  std::string body = head.rest.substr(0, limit);
  char buf[4096];
  while (!bodyEnough(head.head, body, limit)) {
    if (waitFor(fd, POLLIN, deadline) <= 0) break;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - body.size()), 0);
    if (n > 0) {
      body.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    break;
  }
  return body;
}

// The whole body after a head, as a client reads it, up to cap bytes; the
// first keep bytes of it kept. Running out of time is not judged: only a
// body the connection ends before its end is cut short.
void readWholeBody(int fd, const HeadReader& head, size_t keep, size_t cap, ProbeClock::time_point deadline,
                   ProbeReply* reply) {
  BodyProgress progress(head.head, head.status);
  auto take = [&](std::string_view bytes) {
    if (reply->body.size() < keep) reply->body.append(bytes.substr(0, keep - reply->body.size()));
    progress.feed(bytes);
  };
  take(head.rest);
  if (!progress.complete()) letTheServerHold(fd, deadline);
  char buf[64 * 1024];
  bool ended = false;
  while (!progress.complete() && progress.received() < cap) {
    if (waitFor(fd, POLLIN, deadline) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      take(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    ended = true;
    break;
  }
  reply->bodyReceived = progress.received();
  reply->bodyExpected = progress.expected();
  reply->cutShort = ended && progress.framed() && !progress.complete();
  reply->bodyWhole = progress.complete() || (ended && !progress.framed());
}

// The probe over a plain socket to an IPv4 dial address; the request is the
// one curl sends for it (ProbeRequest), and the errors read as the curl path
// words them.
Result<ProbeReply> plainProbe(const std::string& url, const std::string& addr, in_addr ip, uint16_t port,
                              const std::string& host, const ProbeOptions& opts) {
  auto start = ProbeClock::now();
  auto deadline = start + std::chrono::milliseconds(opts.totalTimeoutMs);
  auto connectBy = std::min(deadline, start + std::chrono::milliseconds(opts.connectTimeoutMs));
  // The error words are only put together when there is an error.
  auto op = [&] { return strfmt::Sprintf("Get %q", url); };
  auto dial = [&] { return "dial tcp " + addr; };

  FdCloser sock;
  sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) {
    int e = errno;
    return Fail(osError(strfmt::Sprintf("%s: %s: socket: %s", op(), dial(), errors::ErrnoText(e)), e));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = ip;
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    if (e == EINPROGRESS || e == EINTR) {
      int n = waitFor(sock.fd, POLLOUT, connectBy);
      if (n == 0) return Fail(Errorf("%s: %s: %w", op(), dial(), ErrTimeout));
      e = errno;
      if (n > 0) {
        socklen_t len = sizeof e;
        if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
      }
    }
    if (e == ETIMEDOUT) return Fail(Errorf("%s: %s: %w", op(), dial(), ErrTimeout));
    if (e != 0) return Fail(osError(strfmt::Sprintf("%s: %s: connect: %s", op(), dial(), errors::ErrnoText(e)), e));
  }

  std::string request = ProbeRequest(opts.path, host, opts.userAgent);
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(sock.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
      int w = waitFor(sock.fd, POLLOUT, deadline);
      if (w == 0) return Fail(Errorf("%s: %s: %w", op(), dial(), ErrTimeout));
      if (w > 0) continue;
      e = errno;
    }
    return Fail(osError(strfmt::Sprintf("%s: write tcp %s: %s", op(), addr, errors::ErrnoText(e)), e));
  }

  // Waited for before each read: the answer is never there at once (the
  // server has yet to run), so a read first would only find it missing.
  HeadReader head;
  char buf[4096];
  for (;;) {
    int w = waitFor(sock.fd, POLLIN, deadline);
    if (w == 0) {
      if (head.status > 0) return Fail(Errorf("%s: %w (awaiting the response)", op(), ErrTimeout));
      return Fail(Errorf("%s: %s: %w", op(), dial(), ErrTimeout));
    }
    if (w < 0) {
      int e = errno;
      return Fail(osError(strfmt::Sprintf("%s: read tcp %s: %s", op(), addr, errors::ErrnoText(e)), e));
    }
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (!head.feed(std::string_view(buf, static_cast<size_t>(n)))) continue;
      if (head.malformed) return Fail(Errorf("%s: malformed HTTP response", op()));
      ProbeReply reply{head.status, {}, {}, {}, ServerHeader(head.head), LocationHeader(head.head)};
      size_t limit = head.status == 404 ? std::max(opts.notFoundBodyLimit, opts.bodyLimit) : opts.bodyLimit;
      if (opts.wholeBodyCap > 0) {
        readWholeBody(sock.fd, head, limit, opts.wholeBodyCap, deadline, &reply);
      } else if (limit > 0) {
        reply.body = readBody(sock.fd, head, limit, deadline);
      }
      return reply;  // any other body is not read
    }
    if (n == 0) {
      if (!head.started()) return Fail(Errorf("%s: EOF", op()));
      return Fail(Errorf("%s: unexpected EOF", op()));
    }
    int e = errno;
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
    return Fail(osError(strfmt::Sprintf("%s: read tcp %s: %s", op(), addr, errors::ErrnoText(e)), e));
  }
}

// The IPv4 address and port of "a.b.c.d:port"; false for anything else.
bool ipv4DialAddr(const std::string& addr, in_addr* ip, uint16_t* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = addr.substr(0, colon);
  std::string_view p = std::string_view(addr).substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (ec != std::errc() || end != p.data() + p.size() || p.empty() || value == 0 || value > 65535) return false;
  if (::inet_pton(AF_INET, h.c_str(), ip) != 1) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

Result<int> Get(const std::string& url, BodySink& sink, const GetOptions& opts) {
  std::string op = strfmt::Sprintf("Get %q", Redacted(url));
  if (!hasHTTPSScheme(url)) return Fail(Errorf("%s: only https:// addresses are allowed", op));
  // The TLS library opens the named file and reads it to its end: a named
  // pipe would block the run for good and a device never ends.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    struct stat st;
    if (::stat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(Errorf("%s: error setting certificate file: %s: not a regular file", op, file));
    }
  }
  const CurlAPI& c = api();
  if (!c.easy_init) return Fail(Errorf("%s: %s", op, c.loadError));
  CURL* h = c.easy_init();
  if (!h) return Fail(Errorf("%s: the HTTP client could not be created", op));
  curl_slist* headers = c.slist_append(nullptr, "Accept:");
  char errbuf[CURL_ERROR_SIZE] = {0};
  GetState st;
  st.c = &c;
  st.handle = h;
  st.sink = &sink;
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // https only, also where a redirect leads: the archive and its checksum
  // come from the same place, so plain HTTP would let anyone on the path
  // swap both.
  // A library too old to take one of these safeguards is not used at all.
  bool guarded = c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                 c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
                 c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                 c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK && setTrustStore(c, h);
  if (!guarded) {
    c.easy_cleanup(h);
    c.slist_free_all(headers);
    return Fail(Errorf("%s: the HTTP client library (libcurl) cannot limit the request to verified https", op));
  }
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts.maxRedirects));
  c.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  setTransfer(c, h, opts.totalTimeoutMs, errbuf, takeBody, &st);
  if (opts.cancelled) {
    c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, askCancelled);
    c.easy_setopt(h, CURLOPT_XFERINFODATA, reinterpret_cast<void*>(opts.cancelled));
    c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = c.easy_perform(h);
  long status = 0;
  long osErrno = 0;
  long port = 0;
  char* ip = nullptr;
  char* lastURL = nullptr;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  c.easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  c.easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  c.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &lastURL);
  std::string where = lastURL ? lastURL : url;
  std::string dialAddr = authorityOf(where);
  if (ip && *ip && port > 0) {
    dialAddr = std::string(ip).find(':') == std::string::npos ? strfmt::Sprintf("%s:%d", ip, port)
                                                             : strfmt::Sprintf("[%s]:%d", ip, port);
  }
  c.easy_cleanup(h);
  c.slist_free_all(headers);

  if (st.sinkErr) return Fail(st.sinkErr);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && st.stopped)) {
    if (status <= 0) return Fail(Errorf("%s: malformed HTTP response", op));
    if (!st.begun) sink.Begin(static_cast<int>(status));
    return static_cast<int>(status);
  }
  if (where != url) op = strfmt::Sprintf("Get %q", Redacted(where));
  switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
      return Fail(Errorf("%s: interrupted", op));
    case CURLE_TOO_MANY_REDIRECTS:
      return Fail(Errorf("%s: stopped after %d redirects", op, opts.maxRedirects));
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Fail(Errorf("%s: redirect refused: only https:// addresses are allowed", op));
    default:
      return Fail(transportError(c, rc, op, dialAddr, status, osErrno, errbuf));
  }
}

namespace {

// The chain the server sent, as libcurl lists it ("Cert:" and its PEM text
// among the fields of each certificate), the server's own first.
std::vector<std::string> servedChain(const CurlAPI& c, CURL* h) {
  std::vector<std::string> chain;
  curl_certinfo* info = nullptr;
  if (c.easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || !info) return chain;
  for (int i = 0; i < info->num_of_certs; ++i) {
    for (curl_slist* field = info->certinfo[i]; field; field = field->next) {
      std::string_view text = field->data ? field->data : "";
      if (text.starts_with("Cert:")) chain.emplace_back(text.substr(5));
    }
  }
  return chain;
}

}  // namespace

Result<ProbeReply> ProbePage(const std::string& addr, const std::string& host, bool useTLS,
                             const ProbeOptions& opts) {
  std::string url = std::string(useTLS ? "https" : "http") + "://" + host + opts.path;
  if (!RequestPathValid(opts.path)) return Fail(Errorf("%s: invalid request path", strfmt::Sprintf("Get %q", url)));
  // Nothing that would end the Host line or change what the URL names.
  bool control = std::any_of(host.begin(), host.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7f;
  });
  if (host.empty() || control || host.find_first_of("/?#@ \\") != std::string::npos) {
    return Fail(Errorf("%s: invalid host name", strfmt::Sprintf("Get %q", url)));
  }
  if (!UserAgentValid(opts.userAgent)) return Fail(Errorf("%s: invalid User-Agent", strfmt::Sprintf("Get %q", url)));
  in_addr ip{};
  uint16_t port = 0;
  if (!useTLS && ipv4DialAddr(addr, &ip, &port)) return plainProbe(url, addr, ip, port, host, opts);
  std::string op = strfmt::Sprintf("Get %q", url);
  const CurlAPI& c = api();
  if (!c.easy_init) return Fail(Errorf("%s: %s", op, c.loadError));
  CURL* h = c.easy_init();
  if (!h) return Fail(Errorf("%s: the HTTP client could not be created", op));
  // Every connection, whatever the URL names, goes to the dial address.
  std::string connectTo = "::" + hostOf(addr) + ":" + portOf(addr);
  curl_slist* pins = c.slist_append(nullptr, connectTo.c_str());
  curl_slist* headers = c.slist_append(nullptr, "Accept: */*");
  std::string agent = opts.userAgent.empty() ? ProbeUserAgent() : opts.userAgent;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ProbeBody body;
  body.c = &c;
  body.handle = h;
  body.notFoundLimit = opts.notFoundBodyLimit;
  body.anyLimit = opts.bodyLimit;
  body.wholeCap = opts.wholeBodyCap;
  body.deadline = ProbeClock::now() + std::chrono::milliseconds(opts.totalTimeoutMs);
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_CONNECT_TO, pins);
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  c.easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  c.easy_setopt(h, CURLOPT_NOPROXY, "*");
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  c.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  c.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeoutMs));
  if (useTLS && opts.wantCertificate) c.easy_setopt(h, CURLOPT_CERTINFO, 1L);
  setTransfer(c, h, opts.totalTimeoutMs, errbuf, stopAtBody, &body);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, keepHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &body);
  CURLcode rc = c.easy_perform(h);
  long status = 0;
  long osErrno = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  curl_off_t got = 0;
  curl_off_t length = -1;
  c.easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got);
  c.easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::vector<std::string> served;
  if (useTLS && opts.wantCertificate) served = servedChain(c, h);
  c.easy_cleanup(h);
  c.slist_free_all(pins);
  c.slist_free_all(headers);

  // A 404 whose body was still arriving when the time ran out keeps what
  // came; so does a body read whole, which the time does not judge.
  bool partial = rc == CURLE_OPERATION_TIMEDOUT && status > 0 &&
                 ((status == 404 && !body.bytes.empty()) || (body.wholeCap > 0 && body.started));
  // Read whole: an answer whose connection ended before its end is one a
  // client gets cut short.
  bool cut = body.wholeCap > 0 && status > 0 &&
             (rc == CURLE_PARTIAL_FILE || (rc == CURLE_RECV_ERROR && body.started));
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body.started) || partial || cut) {
    if (status > 0) {
      ProbeReply reply{static_cast<int>(status), std::move(body.bytes), served.empty() ? "" : served.front(),
                       std::move(served), ServerHeader(body.head), LocationHeader(body.head)};
      reply.cutShort = cut;
      reply.bodyReceived = body.wholeCap > 0 ? body.received : static_cast<uint64_t>(std::max<curl_off_t>(got, 0));
      reply.bodyExpected = length;
      reply.bodyWhole = body.wholeCap > 0 && rc == CURLE_OK;
      return reply;
    }
    return Fail(Errorf("%s: malformed HTTP response", op));
  }
  return Fail(transportError(c, rc, op, addr, status, osErrno, errbuf));
}

}  // namespace zun::http
