// The requests on libcurl, loaded with dlopen at the first request: linked,
// it would be mapped and relocated at the start of every command.
#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "dynlib/dynlib.h"
#include "http.h"
#include "strfmt/strfmt.h"

namespace zun::http {

namespace {

struct curlAPI {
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

const curlAPI& api() {
  static curlAPI a;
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

// The body is never read: the first byte of it ends the transfer.
size_t stopAtBody(char*, size_t, size_t, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

// Discards the header lines (curl would print them otherwise).
size_t ignoreHeader(char*, size_t size, size_t n, void*) { return size * n; }

// A failed transfer worded as the operating system words it where curl
// knows the system's reason; dialAddr is "<ip>:<port>" or "" when unknown.
Error transportError(const curlAPI& c, CURLcode rc, const std::string& op, const std::string& dialAddr, long status,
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
    default:
      break;
  }
  std::string why = errbuf[0] ? errbuf : c.easy_strerror(rc);
  return Errorf("%s: %s", op, why);
}

// What every request sets: the time limit of the whole exchange, no
// signals, the error text, where the body goes; headers are dropped.
void setTransfer(const curlAPI& c, CURL* h, int totalTimeoutMs, char* errbuf, curl_write_callback onBody,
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

struct getState {
  const curlAPI* c = nullptr;
  CURL* handle = nullptr;
  BodySink* sink = nullptr;
  bool begun = false;
  bool stopped = false;  // ended on purpose: not a failure
  Error sinkErr;
};

size_t takeBody(char* data, size_t size, size_t n, void* userdata) {
  auto* st = static_cast<getState*>(userdata);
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
bool setTrustStore(const curlAPI& c, CURL* h) {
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
  const curlAPI& c = api();
  if (!c.easy_init) return Fail(Errorf("%s: %s", op, c.loadError));
  CURL* h = c.easy_init();
  if (!h) return Fail(Errorf("%s: the HTTP client could not be created", op));
  curl_slist* headers = c.slist_append(nullptr, "Accept:");
  char errbuf[CURL_ERROR_SIZE] = {0};
  getState st;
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

Result<int> Probe(const std::string& addr, const std::string& host, bool useTLS, const ProbeOptions& opts) {
  std::string url = std::string(useTLS ? "https" : "http") + "://" + host + "/";
  std::string op = strfmt::Sprintf("Get %q", url);
  const curlAPI& c = api();
  if (!c.easy_init) return Fail(Errorf("%s: %s", op, c.loadError));
  if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return Fail(Errorf("%s: invalid host name", op));
  }
  CURL* h = c.easy_init();
  if (!h) return Fail(Errorf("%s: the HTTP client could not be created", op));
  // Every connection, whatever the URL names, goes to the dial address.
  std::string connectTo = "::" + hostOf(addr) + ":" + portOf(addr);
  curl_slist* pins = c.slist_append(nullptr, connectTo.c_str());
  curl_slist* headers = c.slist_append(nullptr, "Accept:");
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool bodyStarted = false;
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_CONNECT_TO, pins);
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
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
  setTransfer(c, h, opts.totalTimeoutMs, errbuf, stopAtBody, &bodyStarted);
  CURLcode rc = c.easy_perform(h);
  long status = 0;
  long osErrno = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  c.easy_cleanup(h);
  c.slist_free_all(pins);
  c.slist_free_all(headers);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && bodyStarted)) {
    if (status > 0) return static_cast<int>(status);
    return Fail(Errorf("%s: malformed HTTP response", op));
  }
  return Fail(transportError(c, rc, op, addr, status, osErrno, errbuf));
}

}  // namespace zun::http
