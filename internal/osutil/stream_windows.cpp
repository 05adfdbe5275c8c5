// Standard streams on Windows: binary mode from the start, since text mode
// would write every line feed as CR LF and read CR LF back as a line feed.
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "stream.h"

namespace zun::osutil {
namespace {

const bool binaryStreams = [] {
  for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
  return true;
}();

}  // namespace

Error FdWriter::Write(std::string_view data) {
  (void)binaryStreams;
  size_t off = 0;
  while (off < data.size()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - off, 1u << 30));
    int n = _write(fd_, data.data() + off, chunk);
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
  int n = _read(fd_, chunk.data(), static_cast<unsigned>(chunk.size()));
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace zun::osutil
