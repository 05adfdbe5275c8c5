// HTTP requests: one-request probes of the machine's own servers (every
// connection pinned to a loopback dial address while the request keeps the
// site's name: URL, Host header, TLS server name), and verified HTTPS
// downloads. The client library is loaded on the first request, so commands
// that never make one do not pay for it.
//
// Entry points:
// - Probe: one GET of <scheme>://<host>/, fresh connection, no proxy, no
//   verification, no redirects, body never read, connect and total time-outs
//   (ErrTimeout), a failed TLS handshake marked (ErrHandshake); ProbePage
//   also brings the first bytes of a 404 body, so the default host's page
//   can be told from a site's; with wantCertificate, the certificate the
//   server presented.
// - Get: https only, redirects (at most 10) checked too, certificates verified
//   against the OpenSSL trust store (SSL_CERT_FILE, SSL_CERT_DIR), the body
//   handed piece by piece to a BodySink; GetBounded for status and the first
//   bytes.
//
// Errors are worded as the operating system words them. http_unix.cpp loads
// libcurl with dlopen; http_windows.cpp probes on Winsock with TLS through
// Schannel and refuses Get (only upgrade downloads, and the Windows build
// never does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace zun::http {

struct ProbeOptions {
  int connectTimeoutMs = 1500;
  int totalTimeoutMs = 5000;
  // ProbePage: the most of a 404 answer's body that is read (0: none).
  size_t notFoundBodyLimit = 0;
  // ProbePage: the most of any answer's body that is read (0: none
  // besides a 404's above).
  size_t bodyLimit = 0;
  // ProbePage over TLS: keep the certificates the server presented.
  bool wantCertificate = false;
  // ProbePage: read the whole body as a client takes it, up to this many
  // bytes (0: as the limits above say). A body longer than that is not
  // judged; one that ends before its framing says it does is cut short.
  size_t wholeBodyCap = 0;
  // ProbePage: the request target ("/" then visible ASCII only).
  std::string path = "/";
  // The User-Agent header sent ("": ProbeUserAgent); one holding a control
  // byte is refused, so nothing in it can end the header.
  std::string userAgent;
};

// What the probes say they are: "zun-diagnose/<version>".
std::string ProbeUserAgent();

// Whether a User-Agent may be sent as it is: no control bytes.
bool UserAgentValid(std::string_view agent);

// The probe's request as curl sends it: request line, Host, User-Agent and
// "Accept: */*".
std::string ProbeRequest(const std::string& path, const std::string& host, const std::string& userAgent);

// The identity carried by every error that reports a time-out.
extern const Error ErrTimeout;
// Carried (as a cause, not in the text) by every error of a TLS handshake
// that failed once the connection was made: the text is the TLS library's.
extern const Error ErrHandshake;

// GET <scheme>://<host>/ sent to addr ("127.0.0.1:3000"): a fresh
// connection, no proxy (the proxy variables are ignored), no keep-alive, no
// certificate or name verification, no redirects followed, no body read.
// Returns the status code; a transport failure reads as the operating
// system words it ("dial tcp 127.0.0.1:80: connect: connection refused").
Result<int> Probe(const std::string& addr, const std::string& host, bool useTLS, const ProbeOptions& opts = {});

// The same probe; a 404 answer also brings the first bytes of its body
// (opts.notFoundBodyLimit at most, or less when the body ends sooner or the
// time runs out while it arrives), so a page can be told from another. The
// body of any other answer is not read.
struct ProbeReply {
  int status = 0;
  std::string body;
  // With wantCertificate, over TLS: the server's own certificate (the first
  // of the chain it sent) as PEM text; "" when none was seen.
  std::string certificate;
  // ... and the whole chain it sent, its own first, each as PEM text (the
  // Windows build keeps only the first).
  std::vector<std::string> chain;
  // What the answer says it comes from (its Server header); "" for none.
  std::string server;
  // Where a redirect sends the client (its Location header); "" for none.
  std::string location;
  // With wholeBodyCap: the body ended (the connection closed or failed)
  // before the end its Content-Length or chunked framing announces.
  bool cutShort = false;
  // ... the bytes of it that came, and its Content-Length (-1: none, as
  // for a chunked body).
  uint64_t bodyReceived = 0;
  int64_t bodyExpected = -1;
  // With wholeBodyCap: the body was read to its end (the Windows build
  // reads none whole).
  bool bodyWhole = false;
};
Result<ProbeReply> ProbePage(const std::string& addr, const std::string& host, bool useTLS,
                             const ProbeOptions& opts = {});

// Whether a request target may be sent as it is: "/" then visible ASCII
// only, so nothing in it can end the request line or add a header.
bool RequestPathValid(std::string_view path);

// The address as it may be shown: a password in its user part replaced
// by "xxxxx" (a private mirror's credentials stay off terminals and logs).
std::string Redacted(const std::string& url);

// Receives the answer of Get.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final status (after redirects), once, before any piece of the body
  // (also when the body is empty); false: the body is not wanted and the
  // transfer ends there without an error.
  virtual bool Begin(int status) = 0;
  // The next piece of the body. An error ends the transfer and is Get's
  // error; *stop ends it quietly (everything wanted has arrived).
  virtual Error Write(std::string_view piece, bool* stop) = 0;
};

struct GetOptions {
  int totalTimeoutMs = 600 * 1000;  // the whole exchange, body included
  int maxRedirects = 10;
  // Asked while the transfer runs (also while it waits for the server);
  // true ends it with an "interrupted" error.
  bool (*cancelled)() = nullptr;
};

// A plain GET over HTTPS only, redirects followed (to https:// addresses
// only, at most maxRedirects), the server's certificate and name verified
// against the system's trust store, a fresh connection. Returns the final
// status; a transport failure (no connection, time-out, TLS refusal) is the
// error, worded "Get \"<url>\": <reason>".
Result<int> Get(const std::string& url, BodySink& sink, const GetOptions& opts = {});

// The status and at most limit bytes of the body (the rest is not read).
struct Reply {
  int status = 0;
  std::string body;
};
Result<Reply> GetBounded(const std::string& url, size_t limit, const GetOptions& opts = {});

}  // namespace zun::http
