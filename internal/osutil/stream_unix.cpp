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

LineReader::LineReader(int fd, size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {}

LineReader::LineReader(std::string text) : bufferSize_(0), buf_(std::move(text)), eof_(true) {}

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
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk.data(), static_cast<size_t>(n));
    return true;
  }
}

bool LineReader::ReadLine(std::string* line) {
  // Bytes after pos_ already searched for a line feed: each byte is looked
  // at once, however slowly a long line arrives.
  size_t searched = 0;
  while (true) {
    size_t nl = buf_.find('\n', pos_ + searched);
    if (nl != std::string::npos) {
      line->append(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return true;
    }
    searched = buf_.size() - pos_;
    if (searched > kMaxLine) {
      // A line without end (standard input from /dev/zero, say) answers no
      // question; it ends the input before it takes the memory.
      line->append(buf_, pos_, kMaxLine);
      buf_.clear();
      pos_ = 0;
      eof_ = true;
      return false;
    }
    if (!fill()) {
      line->append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      return false;
    }
  }
}

}  // namespace zun::osutil
