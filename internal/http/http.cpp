#include "http.h"

namespace zun::http {

const Error ErrTimeout = errors::New("i/o timeout");

namespace {

class boundedSink : public BodySink {
 public:
  explicit boundedSink(size_t limit) : limit_(limit) {}
  bool Begin(int) override { return true; }
  Error Write(std::string_view piece, bool* stop) override {
    size_t room = limit_ - body.size();
    body.append(piece.substr(0, room));
    if (body.size() == limit_) *stop = true;
    return {};
  }
  std::string body;

 private:
  size_t limit_;
};

}  // namespace

std::string Redacted(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

Result<Reply> GetBounded(const std::string& url, size_t limit, const GetOptions& opts) {
  boundedSink sink(limit);
  auto status = Get(url, sink, opts);
  if (!status) return Fail(status.error());
  return Reply{*status, std::move(sink.body)};
}

}  // namespace zun::http
