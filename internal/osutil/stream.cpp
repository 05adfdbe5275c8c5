// The parts of the streams that are the same on every platform.
#include "stream.h"

namespace zun::osutil {

LineReader::LineReader(int fd, size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {}

LineReader::LineReader(std::string text) : bufferSize_(0), buf_(std::move(text)), eof_(true) {}

bool LineReader::ReadLine(std::string* line) {
  // Bytes after pos_ already searched for a line feed: each byte is looked
  // at once, however slowly a long line arrives.
  size_t searched = 0;
  // A line without end (standard input from /dev/zero, say) answers no
  // question, and no cut piece of it may stand for an answer; it ends the
  // input before it takes the memory.
  auto tooLong = [this] {
    buf_.clear();
    pos_ = 0;
    eof_ = true;
    failure_ = errors::New("standard input: line longer than 64 KiB");
    return false;
  };
  while (true) {
    size_t nl = buf_.find('\n', pos_ + searched);
    if (nl != std::string::npos) {
      if (nl - pos_ > kMaxLine) return tooLong();
      line->append(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return true;
    }
    searched = buf_.size() - pos_;
    if (searched > kMaxLine) return tooLong();
    if (!fill()) {
      line->append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      return false;
    }
  }
}

}  // namespace zun::osutil
