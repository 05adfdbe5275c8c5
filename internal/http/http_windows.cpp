// The Windows build has no HTTP client yet: every probe and download
// answers that it is not available, and nothing is linked or loaded for it.
#include "http.h"

namespace zun::http {

Result<int> Probe(const std::string& addr, const std::string& host, bool useTLS, const ProbeOptions&) {
  return Fail(Errorf("GET %s://%s/ via %s: HTTP probes are not available in the Windows build yet",
                     useTLS ? "https" : "http", host, addr));
}

Result<int> Get(const std::string& url, BodySink&, const GetOptions&) {
  return Fail(Errorf("Get %q: downloads are not available in the Windows build yet", url));
}

}  // namespace zun::http
