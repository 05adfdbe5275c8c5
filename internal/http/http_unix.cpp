// The probes on libcurl, loaded with dlopen at the first probe: linked, it
// would be mapped and relocated at the start of every command.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cerrno>
#include <mutex>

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

template <class F>
bool bind(void* lib, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(dlsym(lib, name));
  return *fn != nullptr;
}

const curlAPI& api() {
  static curlAPI a;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = nullptr;
    for (const char* name : {"libcurl.so.4", "libcurl.so"}) {
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    if (!lib) {
      const char* why = dlerror();
      a.loadError = strfmt::Sprintf("the HTTP client library (libcurl) could not be loaded: %s", why ? why : "");
      return;
    }
    bool ok = bind(lib, "curl_global_init", &a.global_init) && bind(lib, "curl_easy_init", &a.easy_init) &&
              bind(lib, "curl_easy_setopt", &a.easy_setopt) && bind(lib, "curl_easy_perform", &a.easy_perform) &&
              bind(lib, "curl_easy_getinfo", &a.easy_getinfo) && bind(lib, "curl_easy_cleanup", &a.easy_cleanup) &&
              bind(lib, "curl_easy_strerror", &a.easy_strerror) && bind(lib, "curl_slist_append", &a.slist_append) &&
              bind(lib, "curl_slist_free_all", &a.slist_free_all);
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

std::string hostOf(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }
std::string portOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? "" : addr.substr(colon + 1);
}

}  // namespace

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
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.totalTimeoutMs));
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, stopAtBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &bodyStarted);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, ignoreHeader);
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
  std::string dial = "dial tcp " + addr;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      if (status > 0) return Fail(Errorf("%s: %w (awaiting the response)", op, ErrTimeout));
      return Fail(Errorf("%s: %s: %w", op, dial, ErrTimeout));
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ETIMEDOUT) return Fail(Errorf("%s: %s: %w", op, dial, ErrTimeout));
      if (osErrno != 0) {
        return Fail(Error::Make(strfmt::Sprintf("%s: %s: connect: %s", op, dial, errors::ErrnoText(osErrno)), {},
                                static_cast<int>(osErrno)));
      }
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErrno != 0) {
        return Fail(Error::Make(strfmt::Sprintf("%s: %s %s: %s", op, rc == CURLE_RECV_ERROR ? "read tcp" : "write tcp",
                                                addr, errors::ErrnoText(osErrno)),
                                {}, static_cast<int>(osErrno)));
      }
      break;
    case CURLE_GOT_NOTHING:
      return Fail(Errorf("%s: EOF", op));
    default:
      break;
  }
  std::string why = errbuf[0] ? errbuf : c.easy_strerror(rc);
  return Fail(Errorf("%s: %s", op, why));
}

}  // namespace zun::http
