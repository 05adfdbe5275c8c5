// Standard streams on Windows. Pipes and files take the bytes as they are,
// in binary mode from the start, since text mode would write every line
// feed as CR LF and read CR LF back as a line feed. A console takes and
// gives UTF-16 (WriteConsoleW, ReadConsoleW): bytes would pass through its
// legacy code page, which garbles every character outside ASCII.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "stream.h"
#include "strfmt/strfmt.h"
#include "win32/win32.h"

namespace zun::osutil {
namespace {

const bool binaryStreams = [] {
  for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
  return true;
}();

// The console behind the descriptor; nullptr when it is none.
HANDLE consoleOf(int fd) {
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !GetConsoleMode(h, &mode)) return nullptr;
  return h;
}

const char* streamName(int fd) { return fd == 1 ? "/dev/stdout" : fd == 2 ? "/dev/stderr" : "fd"; }

Error writeConsole(HANDLE h, std::string_view text, int fd) {
  std::wstring wide = win32::Wide(text);
  size_t off = 0;
  while (off < wide.size()) {
    // In pieces the console takes at once, never between the two halves
    // of a character.
    size_t chunk = std::min<size_t>(wide.size() - off, 8192);
    if (off + chunk < wide.size() && IS_HIGH_SURROGATE(wide[off + chunk - 1])) --chunk;
    DWORD n = 0;
    if (!WriteConsoleW(h, wide.data() + off, static_cast<DWORD>(chunk), &n, nullptr) || n == 0) {
      return win32::PathError("write", streamName(fd), n == 0 ? ERROR_WRITE_FAULT : GetLastError());
    }
    off += n;
  }
  return {};
}

// One read of the console: what was typed up to the end of the line (or as
// much as fits), as UTF-8; a character of two UTF-16 units is never split
// between two reads. False when the read failed (Ctrl+C ends it so).
bool readConsole(HANDLE h, size_t bytes, std::string* out) {
  // A unit becomes at most three bytes.
  std::wstring buf(std::max<size_t>(bytes / 3, 2) + 1, L'\0');
  DWORD n = 0;
  if (!ReadConsoleW(h, buf.data(), static_cast<DWORD>(buf.size() - 1), &n, nullptr)) return false;
  if (n > 0 && IS_HIGH_SURROGATE(buf[n - 1])) {
    DWORD more = 0;
    if (ReadConsoleW(h, buf.data() + n, 1, &more, nullptr)) n += more;
  }
  *out = win32::Narrow(std::wstring_view(buf.data(), n));
  return true;
}

}  // namespace

Error FdWriter::Write(std::string_view data) {
  (void)binaryStreams;
  if (HANDLE console = consoleOf(fd_)) {
    // A character cut between two writes waits for its remaining bytes.
    std::string text = pending_;
    text.append(data);
    size_t complete = strfmt::CompleteUTF8Prefix(text);
    pending_ = text.substr(complete);
    Error err = writeConsole(console, std::string_view(text).substr(0, complete), fd_);
    if (err && !failure_) failure_ = err;
    return err;
  }
  size_t off = 0;
  while (off < data.size()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - off, 1u << 30));
    int n = _write(fd_, data.data() + off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = errors::PathError("write", streamName(fd_), errno);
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
  if (HANDLE console = consoleOf(fd_)) {
    std::string typed;
    // Ctrl+Z at the start of a line ends a console's input, as it does for
    // the system's own programs.
    if (!readConsole(console, bufferSize_, &typed) || typed.empty() || typed[0] == '\x1a') {
      eof_ = true;
      return false;
    }
    buf_.append(typed);
    return true;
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
