/*
 * Holds the HTTP pieces both builds share: error identities, header lookup, checks and text of a
 * probe's request, the rules for when a body is complete, password redaction, and Probe and
 * GetBounded over each build's ProbePage and Get. bodyEnough rescans a buffered body each time,
 * while BodyProgress is built once from the head and then fed every body byte in arrival order.
 */
#include <algorithm>
#include "http.h"

#include <charconv>
#include <cstdint>

#include "body.h"
#include "version/version.h"

namespace zun::http {

// Identities the builds wrap (with %w or as a cause), so callers can test for a time-out or a
// failed handshake whatever the wording.
const Error ErrTimeout = errors::New("i/o timeout");
const Error ErrHandshake = errors::New("tls handshake failed");

namespace {

// Keeps at most limit bytes, setting *stop once full. Example: limit 10, 8 kept, a 5-byte piece
// adds 2 and stops; limit 0 stops at the first piece.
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
    // The first matching line wins; its value is cut to bound bytes.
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

std::string ProbeUserAgent() { return "zun-diagnose/" + std::string(version::Version); }

bool UserAgentValid(std::string_view agent) {
  return std::none_of(agent.begin(), agent.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    // Cast to unsigned so bytes above 0x7f pass; only control bytes and DEL are refused.
    return b < 0x20 || b == 0x7f;
  });
}

// Builds the text without checking it: callers run RequestPathValid and UserAgentValid first.
std::string ProbeRequest(const std::string& path, const std::string& host, const std::string& userAgent) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " +
         (userAgent.empty() ? ProbeUserAgent() : userAgent) + "\r\nAccept: */*\r\n\r\n";
}

bool bodyEnough(std::string_view head, std::string_view body, size_t limit) {
  if (body.size() >= limit) return true;
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    std::string_view value;
    // The first framing header that parses decides; an unparsable Content-Length is passed over.
    // Example: Content-Length: 12 with 12 bytes in gives true.
    if (headerValue(line, "content-length", &value)) {
      size_t length = 0;
      auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && at == value.data() + value.size()) return body.size() >= length;
    } else if (headerValue(line, "transfer-encoding", &value) && value.find("chunked") != std::string_view::npos) {
      // Only a bare last chunk followed by the empty line is recognised; otherwise false until
      // limit bytes are in.
      return body.starts_with("0\r\n\r\n") || body.find("\r\n0\r\n\r\n") != std::string_view::npos;
    }
  }
  return false;
}

// Chunked framing is found whatever the header order; among several valid lengths the last one
// wins.
BodyProgress::BodyProgress(std::string_view head, int status) {
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    std::string_view value;
    if (headerValue(line, "transfer-encoding", &value) && value.find("chunked") != std::string_view::npos) {
      chunked_ = true;
    } else if (headerValue(line, "content-length", &value)) {
      uint64_t n = 0;
      auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The INT64_MAX bound keeps the stored length non-negative, since -1 means none.
      if (ec == std::errc() && at == value.data() + value.size() && n <= INT64_MAX) length_ = static_cast<int64_t>(n);
    }
  }
  // Chunked framing decides over a length, as it does for every client.
  if (chunked_) {
    length_ = -1;
    state_ = State::size;
  }
  // Answers with no body by rule, and a zero length, are complete before any byte.
  if (status == 204 || status == 304 || (status >= 100 && status < 200) || length_ == 0) state_ = State::done;
}

void BodyProgress::feed(std::string_view bytes) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (!bytes.empty() && state_ != State::done && state_ != State::bad) {
    if (state_ == State::data) {
      received_ += bytes.size();
      // Example: length 100, 90 received, 20 more fed: received is clamped to 100 and the state is
      // done. With no length the data state never completes.
      if (length_ >= 0 && received_ >= static_cast<uint64_t>(length_)) {
        received_ = static_cast<uint64_t>(length_);
        state_ = State::done;
      }
      return;
    }
    if (state_ == State::chunk) {
      // Chunk data is taken in bulk, up to what the chunk still owes; framing bytes go one at a
      // time below.
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, bytes.size()));
      received_ += n;
      chunkLeft_ -= n;
      bytes.remove_prefix(n);
      if (chunkLeft_ == 0) state_ = State::chunkCR;
      continue;
    }
    char c = bytes.front();
    bytes.remove_prefix(1);
    switch (state_) {
      case State::size:
        if (int v = hex(c); v >= 0) {
          // A size no body reaches is not a size.
          if (chunkLeft_ >> 59) {
            state_ = State::bad;
          } else {
            // Below 2^59 before this step, the size stays under 2^63 after it.
            chunkLeft_ = chunkLeft_ * 16 + static_cast<uint64_t>(v);
            sizeDigits_ = true;
          }
        } else if (c == ';' || c == ' ' || c == '\t') {
          // Extensions after the size are skipped up to the line feed; a size line with no digits
          // is bad.
          state_ = sizeDigits_ ? State::ext : State::bad;
        } else if (c == '\r') {
          state_ = sizeDigits_ ? State::sizeLF : State::bad;
        } else if (c == '\n' && sizeDigits_) {
          // A bare line feed also ends the size line; size 0 leads to the trailer.
          state_ = chunkLeft_ == 0 ? State::trailer : State::chunk;
        } else {
          state_ = State::bad;
        }
        break;
      case State::ext:
        if (c == '\n') state_ = chunkLeft_ == 0 ? State::trailer : State::chunk;
        break;
      case State::sizeLF:
        state_ = c != '\n' ? State::bad : chunkLeft_ == 0 ? State::trailer : State::chunk;
        break;
      // After chunk data, CRLF or a bare line feed leads to the next size line.
      case State::chunkCR:
        if (c == '\n') {
          state_ = State::size;
          sizeDigits_ = false;
        } else if (c == '\r') {
          state_ = State::chunkLF;
        } else {
          state_ = State::bad;
        }
        break;
      case State::chunkLF:
        state_ = c == '\n' ? State::size : State::bad;
        sizeDigits_ = false;
        break;
      // trailerEmpty_ starts true, so the empty line right after the last chunk ends the body; a
      // line with text resets it until the next empty one.
      case State::trailer:
        if (c == '\n') {
          if (trailerEmpty_) state_ = State::done;
          trailerEmpty_ = true;
        } else if (c != '\r') {
          trailerEmpty_ = false;
        }
        break;
      default:
        break;
    }
  }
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

// ProbePage with the 404 body limit cleared, only its status kept.
Result<int> Probe(const std::string& addr, const std::string& host, bool useTLS, const ProbeOptions& opts) {
  ProbeOptions headOnly = opts;
  headOnly.notFoundBodyLimit = 0;
  auto reply = ProbePage(addr, host, useTLS, headOnly);
  if (!reply) return Fail(reply.error());
  return reply->status;
}

// The sink ends the transfer once limit bytes are in; Get's error is passed on unchanged.
Result<Reply> GetBounded(const std::string& url, size_t limit, const GetOptions& opts) {
  BoundedSink sink(limit);
  auto status = Get(url, sink, opts);
  if (!status) return Fail(status.error());
  return Reply{*status, std::move(sink.body)};
}

}  // namespace zun::http
