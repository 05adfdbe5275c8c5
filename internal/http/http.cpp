#include <algorithm>
#include "http.h"

#include <charconv>

#include "body.h"

namespace zun::http {

const Error ErrTimeout = errors::New("i/o timeout");
const Error ErrHandshake = errors::New("tls handshake failed");

namespace {

class BoundedSink : public BodySink {
 public:
  explicit BoundedSink(size_t limit) : limit_(limit) {}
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

// The value of a header line when its name is `name` (lower case).
bool headerValue(std::string_view line, std::string_view name, std::string_view* value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon != name.size()) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  *value = v;
  return true;
}

}  // namespace

namespace {

std::string headerOf(std::string_view head, std::string_view name, size_t bound) {
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    std::string_view value;
    if (headerValue(line, name, &value)) return std::string(value.substr(0, bound));
  }
  return "";
}

}  // namespace

// Bounded: the headers are shown to the operator.
std::string ServerHeader(std::string_view head) { return headerOf(head, "server", 200); }

std::string LocationHeader(std::string_view head) { return headerOf(head, "location", 2048); }

bool RequestPathValid(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  return std::all_of(path.begin(), path.end(), [](char ch) { return ch > 0x20 && ch < 0x7f; });
}

bool bodyEnough(std::string_view head, std::string_view body, size_t limit) {
  if (body.size() >= limit) return true;
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    std::string_view value;
    if (headerValue(line, "content-length", &value)) {
      size_t length = 0;
      auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && at == value.data() + value.size()) return body.size() >= length;
    } else if (headerValue(line, "transfer-encoding", &value) && value.find("chunked") != std::string_view::npos) {
      return body.starts_with("0\r\n\r\n") || body.find("\r\n0\r\n\r\n") != std::string_view::npos;
    }
  }
  return false;
}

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

Result<int> Probe(const std::string& addr, const std::string& host, bool useTLS, const ProbeOptions& opts) {
  ProbeOptions headOnly = opts;
  headOnly.notFoundBodyLimit = 0;
  auto reply = ProbePage(addr, host, useTLS, headOnly);
  if (!reply) return Fail(reply.error());
  return reply->status;
}

Result<Reply> GetBounded(const std::string& url, size_t limit, const GetOptions& opts) {
  BoundedSink sink(limit);
  auto status = Get(url, sink, opts);
  if (!status) return Fail(status.error());
  return Reply{*status, std::move(sink.body)};
}

}  // namespace zun::http
