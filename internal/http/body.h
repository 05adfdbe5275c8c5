// When the first bytes of a probe's body are in: the rule both builds'
// probes share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zun::http {

// Whether the body's bytes so far are all a probe waits for: limit bytes,
// or the whole body as the head (the header lines of the final answer)
// tells it: its Content-Length, or the last chunk of a chunked body. A body
// the head gives no end for is read until limit bytes or the connection's
// end.
bool bodyEnough(std::string_view head, std::string_view body, size_t limit);

// How far the whole body of an answer has come, fed its bytes as they
// arrive: its end as the head tells it (Content-Length, or the last chunk
// of a chunked body, whose framing is followed piece by piece), so an
// answer that ends before it is told from one that is whole. A body the
// head gives no end for ends with the connection.
class BodyProgress {
 public:
  // head: the header lines of the final answer; status: its code (a 204
  // or 304 has no body).
  BodyProgress(std::string_view head, int status);
  // The next bytes of the body as they came on the wire.
  void feed(std::string_view bytes);
  // The end the head tells has been reached.
  bool complete() const { return state_ == State::done; }
  // The head tells where the body ends (a length or chunked framing).
  bool framed() const { return length_ >= 0 || chunked_; }
  bool chunked() const { return chunked_; }
  // The bytes of the body (chunked framing left out) received so far.
  uint64_t received() const { return received_; }
  // The Content-Length; -1 when the head gives none.
  int64_t expected() const { return length_; }

 private:
  enum class State { data, size, ext, sizeLF, chunk, chunkCR, chunkLF, trailer, done, bad };
  State state_ = State::data;
  bool chunked_ = false;
  int64_t length_ = -1;
  uint64_t received_ = 0;
  uint64_t chunkLeft_ = 0;
  bool sizeDigits_ = false;
  bool trailerEmpty_ = true;
};

// The value of the Server header among the header lines of an answer
// (each ended by a line feed); "" when there is none.
std::string ServerHeader(std::string_view head);
// The value of the Location header, bounded the same way; "" for none.
std::string LocationHeader(std::string_view head);

}  // namespace zun::http
