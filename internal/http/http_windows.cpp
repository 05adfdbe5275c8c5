// The probes on Winsock, TLS through the system's Schannel (secur32.dll,
// loaded at the first https probe). WinHTTP would send the host it dials
// as the TLS server name, so it cannot reach 127.0.0.1 under the site's
// name; here the socket goes to the dial address and the handshake names
// the site. Downloads are refused: only upgrade makes them, and the Windows
// build's upgrade never downloads.
#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <schannel.h>
#include <security.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "body.h"
#include "dynlib/dynlib.h"
#include "http.h"
#include "strfmt/strfmt.h"
#include "tcp_windows.h"
#include "win32/win32.h"
#include "x509/x509.h"

namespace zun::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Winsock is started once per process and left for the process's end.
int startWinsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started;
}

// The response head a probe waits for is small; a longer one is refused.
constexpr size_t kMaxHead = 256 * 1024;

// Why a probe stopped; the caller words it.
enum class FailKind { none, timeout, eof, os, tls, malformed };

struct ProbeFailure {
  FailKind kind = FailKind::none;
  int code = 0;          // the Winsock error (os) or security status (tls)
  const char* step = "";  // "read", "write" (os), the TLS step (tls)
};

class SocketConn {
 public:
  explicit SocketConn(SOCKET s) : s_(s) {}
  ~SocketConn() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

timeval left(SteadyClock::time_point until) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - SteadyClock::now()).count();
  if (us < 0) us = 0;
  return timeval{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
}

// Waits until the socket can be read (or written); false on time-out or
// error (in *f).
bool await(SOCKET s, bool write, SteadyClock::time_point until, ProbeFailure* f) {
  fd_set set, failed;
  FD_ZERO(&set);
  FD_ZERO(&failed);
  FD_SET(s, &set);
  FD_SET(s, &failed);
  timeval tv = left(until);
  int n = select(0, write ? nullptr : &set, write ? &set : nullptr, &failed, &tv);
  if (n == 0) {
    *f = {FailKind::timeout, 0, ""};
    return false;
  }
  if (n == SOCKET_ERROR) {
    *f = {FailKind::os, WSAGetLastError(), write ? "write" : "read"};
    return false;
  }
  if (FD_ISSET(s, &failed)) {
    int err = 0;
    int len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    *f = {FailKind::os, err ? err : WSAECONNRESET, write ? "write" : "read"};
    return false;
  }
  return true;
}

bool sendAll(SOCKET s, const char* data, size_t n, SteadyClock::time_point until, ProbeFailure* f) {
  while (n > 0) {
    int sent = send(s, data, static_cast<int>(n), 0);
    if (sent == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) {
        *f = {FailKind::os, e, "write"};
        return false;
      }
      if (!await(s, true, until, f)) return false;
      continue;
    }
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Appends what arrives next; false at the end of the stream (eof) or on
// an error or time-out.
bool recvSome(SOCKET s, std::string* into, SteadyClock::time_point until, ProbeFailure* f) {
  char buf[16 * 1024];
  while (true) {
    int n = recv(s, buf, sizeof buf, 0);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      *f = {FailKind::eof, 0, ""};
      return false;
    }
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      *f = {FailKind::os, e, "read"};
      return false;
    }
    if (!await(s, false, until, f)) return false;
  }
}

// A non-blocking connect to the numeric address, awaited until the connect
// limit.
Result<SOCKET> dial(const std::string& addr, SteadyClock::time_point until) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("dial tcp %s: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  ADDRINFOW* res = nullptr;
  if (int rc = GetAddrInfoW(win32::Wide(host).c_str(), win32::Wide(addr.substr(colon + 1)).c_str(), &hints, &res)) {
    return Fail(Errorf("dial tcp %s: %s", addr, win32::ReasonOf(static_cast<DWORD>(rc))));
  }
  TCPConnect c = ConnectTCP(res, until);
  FreeAddrInfoW(res);
  if (c.sock != INVALID_SOCKET) return c.sock;
  if (c.timedOut) return Fail(Errorf("dial tcp %s: %w", addr, ErrTimeout));
  return Fail(Error::Make(strfmt::Sprintf("dial tcp %s: connect: %s", addr, win32::ReasonOf(static_cast<DWORD>(c.err))),
                          {}, win32::ErrnoOf(static_cast<DWORD>(c.err))));
}

// The status of a complete response head ("HTTP/1.x NNN ..."); 0 when the
// first line is not a status line.
int statusOf(std::string_view head) {
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') return 0;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    status = status * 10 + (head[i] - '0');
  }
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r' && head[12] != '\n') return 0;
  return status;
}

// Takes the response heads out of the bytes read so far: the status of the
// final one, skipping interim 1xx answers (but 101, which is final), with
// its header lines in *head and the bytes after it (the body's start) left
// in *bytes. 0 when more bytes are needed; -1 when the bytes are no
// response.
int takeHead(std::string* bytes, bool* statusSeen, std::string* head) {
  while (true) {
    if (bytes->size() >= 7 && !bytes->starts_with("HTTP/1.")) return -1;
    if (bytes->find("\r\n") != std::string::npos || bytes->find('\n') != std::string::npos) *statusSeen = true;
    size_t end = bytes->find("\r\n\r\n");
    size_t sep = 4;
    if (size_t lf = bytes->find("\n\n"); lf != std::string::npos && (end == std::string::npos || lf < end)) {
      end = lf;
      sep = 2;
    }
    if (end == std::string::npos) return bytes->size() > kMaxHead ? -1 : 0;
    int status = statusOf(*bytes);
    if (status == 0) return -1;
    if (status >= 100 && status < 200 && status != 101) {
      bytes->erase(0, end + sep);
      continue;
    }
    size_t lines = bytes->find('\n') + 1;
    *head = lines < end ? bytes->substr(lines, end - lines) + "\n" : "";
    bytes->erase(0, end + sep);
    return status;
  }
}

// ---- TLS through Schannel ----

struct SspiAPI {
  PSecurityFunctionTableW fn = nullptr;
  std::string loadError;
};

const SspiAPI& sspi() {
  static SspiAPI a;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why;
    void* lib = dynlib::Open({"secur32.dll"}, &why);
    PSecurityFunctionTableW (*init)() = nullptr;
    if (!lib) {
      a.loadError = "the TLS library (secur32.dll) could not be loaded: " + why;
    } else if (!dynlib::Bind(lib, "InitSecurityInterfaceW", &init) || !(a.fn = init())) {
      a.loadError = "the TLS library (secur32.dll) could not be initialised";
    }
  });
  return a;
}

std::string tlsReason(SECURITY_STATUS st) {
  switch (st) {
    case SEC_E_ILLEGAL_MESSAGE:
      return "the server's answer is not TLS";
    case SEC_E_ALGORITHM_MISMATCH:
      return "no protocol version or cipher in common with the server";
    case SEC_E_INVALID_TOKEN:
      return "the server sent an invalid TLS message";
    case SEC_E_DECRYPT_FAILURE:
      return "TLS record could not be decrypted";
    case SEC_E_NO_CREDENTIALS:
    case SEC_E_INTERNAL_ERROR:
      return "TLS is not available on this system";
    default: {
      static const char digits[] = "0123456789abcdef";
      std::string hex = "0x";
      for (int shift = 28; shift >= 0; shift -= 4) hex += digits[(static_cast<unsigned>(st) >> shift) & 0xf];
      return win32::ReasonOf(static_cast<DWORD>(st)) + " (" + hex + ")";
    }
  }
}

// One TLS session over a connected socket.
class TLSSession {
 public:
  TLSSession(const SecurityFunctionTableW* fn, SOCKET s) : fn_(fn), s_(s) {}
  ~TLSSession() {
    if (haveCtx_) fn_->DeleteSecurityContext(&ctx_);
    if (haveCred_) fn_->FreeCredentialsHandle(&cred_);
  }
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  // The handshake, naming the site: nothing about the server's
  // certificate is checked, as the probe reports a status and not trust.
  bool Handshake(const std::string& serverName, SteadyClock::time_point until, ProbeFailure* f) {
    SCHANNEL_CRED sc{};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_NO_SERVERNAME_CHECK;
    wchar_t package[] = UNISP_NAME_W;
    SECURITY_STATUS st = fn_->AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &sc,
                                                        nullptr, nullptr, &cred_, nullptr);
    if (st != SEC_E_OK) return fail(f, st, "credentials");
    haveCred_ = true;
    target_ = win32::Wide(serverName);
    bool needMore = false;
    bool first = true;
    while (true) {
      if (needMore) {
        if (!recvSome(s_, &in_, until, f)) return false;
        needMore = false;
      }
      SecBuffer inBufs[2] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, in_.data()},
                             {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
      SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
      unsigned long attrs = 0;
      st = fn_->InitializeSecurityContextW(&cred_, first ? nullptr : &ctx_, target_.data(), kFlags, 0, 0,
                                           first ? nullptr : &inDesc, 0, first ? &ctx_ : nullptr, &outDesc, &attrs,
                                           nullptr);
      if (first && (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_OK)) haveCtx_ = true;
      first = false;
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        needMore = true;
        continue;
      }
      if (outBuf.cbBuffer > 0 && outBuf.pvBuffer) {
        bool ok = sendAll(s_, static_cast<const char*>(outBuf.pvBuffer), outBuf.cbBuffer, until, f);
        fn_->FreeContextBuffer(outBuf.pvBuffer);
        if (!ok) return false;
      }
      if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || st == SEC_I_INCOMPLETE_CREDENTIALS) {
        keepExtra(inBufs[1]);
      }
      if (st == SEC_E_OK) return true;
      if (st == SEC_I_CONTINUE_NEEDED) {
        needMore = in_.empty();
        continue;
      }
      // No client certificate is offered: asked for one, go on without.
      if (st == SEC_I_INCOMPLETE_CREDENTIALS) continue;
      return fail(f, st, "handshake");
    }
  }

  // The certificate the server presented in the handshake, as DER; "" when
  // none is known. Its context is freed through crypt32.dll, loaded here.
  std::string ServedCertificate() {
    PCCERT_CONTEXT cert = nullptr;
    if (fn_->QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert) return "";
    std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    static BOOL(WINAPI * freeContext)(PCCERT_CONTEXT) = [] {
      BOOL(WINAPI * fn)(PCCERT_CONTEXT) = nullptr;
      std::string why;
      if (void* lib = dynlib::Open({"crypt32.dll"}, &why)) dynlib::Bind(lib, "CertFreeCertificateContext", &fn);
      return fn;
    }();
    if (freeContext) freeContext(cert);
    return der;
  }

  bool Send(const std::string& data, SteadyClock::time_point until, ProbeFailure* f) {
    SecPkgContext_StreamSizes sizes{};
    SECURITY_STATUS st = fn_->QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (st != SEC_E_OK) return fail(f, st, "write");
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(data.size() - at, sizes.cbMaximumMessage);
      std::string rec(sizes.cbHeader + n + sizes.cbTrailer, '\0');
      std::memcpy(rec.data() + sizes.cbHeader, data.data() + at, n);
      SecBuffer bufs[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, rec.data()},
                           {static_cast<unsigned long>(n), SECBUFFER_DATA, rec.data() + sizes.cbHeader},
                           {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, rec.data() + sizes.cbHeader + n},
                           {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      st = fn_->EncryptMessage(&ctx_, 0, &desc, 0);
      if (st != SEC_E_OK) return fail(f, st, "write");
      size_t total = bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer;
      if (!sendAll(s_, rec.data(), total, until, f)) return false;
      at += n;
    }
    return true;
  }

  // Appends the next decrypted bytes; false at the end of the stream (the
  // server's close notice too) or on an error.
  bool Recv(std::string* into, SteadyClock::time_point until, ProbeFailure* f) {
    bool needMore = in_.empty();
    while (true) {
      if (needMore) {
        if (!recvSome(s_, &in_, until, f)) return false;
      }
      SecBuffer bufs[4] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, in_.data()},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      SECURITY_STATUS st = fn_->DecryptMessage(&ctx_, &desc, 0, nullptr);
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        needMore = true;
        continue;
      }
      if (st == SEC_I_CONTEXT_EXPIRED) {
        *f = {FailKind::eof, 0, ""};
        return false;
      }
      if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) return fail(f, st, "read");
      size_t before = into->size();
      std::string extra;
      for (const auto& b : bufs) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) into->append(static_cast<char*>(b.pvBuffer), b.cbBuffer);
        if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) extra.assign(static_cast<char*>(b.pvBuffer), b.cbBuffer);
      }
      in_ = std::move(extra);
      // After the handshake a server may send more handshake messages
      // (TLS 1.3 session tickets): they go back to the context.
      if (st == SEC_I_RENEGOTIATE && !renegotiate(until, f)) return false;
      if (into->size() > before) return true;
      needMore = in_.empty();
    }
  }

 private:
  static constexpr unsigned long kFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                          ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                          ISC_REQ_MANUAL_CRED_VALIDATION;

  bool fail(ProbeFailure* f, SECURITY_STATUS st, const char* step) {
    *f = {FailKind::tls, static_cast<int>(st), step};
    return false;
  }

  void keepExtra(const SecBuffer& b) {
    if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0 && b.cbBuffer <= in_.size()) {
      in_ = in_.substr(in_.size() - b.cbBuffer);
    } else {
      in_.clear();
    }
  }

  bool renegotiate(SteadyClock::time_point until, ProbeFailure* f) {
    while (true) {
      SecBuffer inBufs[2] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, in_.data()},
                             {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
      SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
      unsigned long attrs = 0;
      SECURITY_STATUS st = fn_->InitializeSecurityContextW(&cred_, &ctx_, target_.data(), kFlags, 0, 0, &inDesc, 0,
                                                           nullptr, &outDesc, &attrs, nullptr);
      if (outBuf.cbBuffer > 0 && outBuf.pvBuffer) {
        bool ok = sendAll(s_, static_cast<const char*>(outBuf.pvBuffer), outBuf.cbBuffer, until, f);
        fn_->FreeContextBuffer(outBuf.pvBuffer);
        if (!ok) return false;
      }
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (!recvSome(s_, &in_, until, f)) return false;
        continue;
      }
      if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) return fail(f, st, "handshake");
      keepExtra(inBufs[1]);
      if (st == SEC_E_OK) return true;
      if (in_.empty() && !recvSome(s_, &in_, until, f)) return false;
    }
  }

  const SecurityFunctionTableW* fn_;
  SOCKET s_;
  CredHandle cred_{};
  CtxtHandle ctx_{};
  bool haveCred_ = false;
  bool haveCtx_ = false;
  std::wstring target_;
  std::string in_;  // received bytes not yet consumed
};

// The probe's failure in the unix build's words (see http_unix.cpp): the
// dial address in front of time-outs and socket errors.
Error probeError(const std::string& op, const std::string& addr, const ProbeFailure& f, bool statusSeen) {
  switch (f.kind) {
    case FailKind::timeout:
      if (statusSeen) return Errorf("%s: %w (awaiting the response)", op, ErrTimeout);
      return Errorf("%s: dial tcp %s: %w", op, addr, ErrTimeout);
    case FailKind::eof:
      return Errorf("%s: EOF", op);
    case FailKind::os:
      return Error::Make(strfmt::Sprintf("%s: %s tcp %s: %s", op, f.step, addr,
                                         win32::ReasonOf(static_cast<DWORD>(f.code))),
                         {}, win32::ErrnoOf(static_cast<DWORD>(f.code)));
    case FailKind::tls: {
      std::string text =
          strfmt::Sprintf("%s: tls %s with %s: %s", op, f.step, addr, tlsReason(static_cast<SECURITY_STATUS>(f.code)));
      if (std::string_view(f.step) == "handshake") return Error::Make(text, {ErrHandshake});
      return Errorf("%s", text);
    }
    case FailKind::malformed:
    case FailKind::none:
      break;
  }
  return Errorf("%s: malformed HTTP response", op);
}

}  // namespace

Result<ProbeReply> ProbePage(const std::string& addr, const std::string& host, bool useTLS,
                             const ProbeOptions& opts) {
  std::string url = std::string(useTLS ? "https" : "http") + "://" + host + "/";
  std::string op = strfmt::Sprintf("Get %q", url);
  if (!RequestPathValid(opts.path)) return Fail(Errorf("%s: invalid request path", op));
  if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return Fail(Errorf("%s: invalid host name", op));
  }
  if (!UserAgentValid(opts.userAgent)) return Fail(Errorf("%s: invalid User-Agent", op));
  const SecurityFunctionTableW* fn = nullptr;
  if (useTLS) {
    const SspiAPI& s = sspi();
    if (!s.fn) return Fail(Errorf("%s: %s", op, s.loadError));
    fn = s.fn;
  }
  if (int e = startWinsock()) return Fail(Errorf("%s: %s", op, win32::ReasonOf(static_cast<DWORD>(e))));

  auto start = SteadyClock::now();
  auto total = start + std::chrono::milliseconds(opts.totalTimeoutMs);
  auto connectBy = std::min(total, start + std::chrono::milliseconds(opts.connectTimeoutMs));
  auto s = dial(addr, connectBy);
  if (!s) return Fail(Errorf("%s: %w", op, s.error()));
  SocketConn conn(*s);

  // The request curl sends in the unix build: Host, User-Agent and
  // "Accept: */*", no keep-alive header; the connection is closed after the
  // answer's head (after the first bytes of a 404 answer's body, when they
  // are asked for).
  std::string request = ProbeRequest(opts.path, host, opts.userAgent);
  std::string bytes, head;
  bool statusSeen = false;
  ProbeFailure f;
  std::optional<TLSSession> tls;
  if (useTLS) {
    tls.emplace(fn, conn.get());
    if (!tls->Handshake(host, total, &f) || !tls->Send(request, total, &f)) {
      return Fail(probeError(op, addr, f, false));
    }
  } else if (!sendAll(conn.get(), request.data(), request.size(), total, &f)) {
    return Fail(probeError(op, addr, f, false));
  }
  auto more = [&] { return tls ? tls->Recv(&bytes, total, &f) : recvSome(conn.get(), &bytes, total, &f); };
  while (true) {
    int status = takeHead(&bytes, &statusSeen, &head);
    if (status < 0) return Fail(Errorf("%s: malformed HTTP response", op));
    if (status > 0) {
      ProbeReply reply{status, {}, {}, {}, ServerHeader(head), LocationHeader(head)};
      if (tls && opts.wantCertificate) {
        if (std::string der = tls->ServedCertificate(); !der.empty()) {
          reply.certificate = x509::PEMFromDER(der);
          reply.chain = {reply.certificate};
        }
      }
      size_t limit = status == 404 ? std::max(opts.notFoundBodyLimit, opts.bodyLimit) : opts.bodyLimit;
      if (limit > 0) {
        // What came before the body ended, failed or the time ran out.
        while (!bodyEnough(head, bytes, limit) && more()) {
        }
        bytes.resize(std::min(bytes.size(), limit));
        reply.body = std::move(bytes);
      }
      return reply;
    }
    if (!more()) return Fail(probeError(op, addr, f, statusSeen));
  }
}

Result<int> Get(const std::string& url, BodySink&, const GetOptions&) {
  return Fail(Errorf("Get %q: downloads are not available in the Windows build", Redacted(url)));
}

}  // namespace zun::http
