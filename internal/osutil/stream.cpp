// The parts of the streams that are the same on every platform.
#include "stream.h"

namespace zun::osutil {

LineReader::LineReader(int fd, size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {}

LineReader::LineReader(std::string text) : bufferSize_(0), buf_(std::move(text)), eof_(true) {}

bool LineReader::ReadLine(std::string* line) {
  while (true) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line->append(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return true;
    }
    if (!fill()) {
      line->append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      return false;
    }
  }
}

}  // namespace zun::osutil
