/*
 * Unix bodies of the descriptor writer and the line reader's refill: plain write and read calls,
 * retried on EINTR, with a short write resumed from where it stopped.
 */
#include <unistd.h>

#include <cerrno>

#include "stream.h"

namespace zun::osutil {

Error FdWriter::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = errors::PathError("write", fd_ == 1 ? "/dev/stdout" : fd_ == 2 ? "/dev/stderr" : "fd", errno);
      if (!failure_) failure_ = err;
      return err;
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

bool LineReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::string chunk(bufferSize_, '\0');
  while (true) {
    ssize_t n = read(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes or a failed read both end the input for good; fill then refuses every later call.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk.data(), static_cast<size_t>(n));
    return true;
  }
}

}  // namespace zun::osutil
