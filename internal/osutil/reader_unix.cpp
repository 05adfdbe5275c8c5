// Reading ordinary files on unix systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "reader.h"

namespace zun::osutil {

namespace {

Error notRegular(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return errors::PathError("read", path, EISDIR);
  return Errorf("read %s: not a regular file", path);
}

}  // namespace

Error ReadRegularFile(const std::string& path, const std::function<bool(std::string_view)>& onChunk) {
  // Looked at before opening: opening a device can itself act on it.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular(path, st);
  // Without O_NONBLOCK, opening a named pipe waits for a writer; the file
  // may also have been swapped since the look above.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errors::PathError("open", path, errno);
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return errors::PathError("read", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return notRegular(path, st);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return errors::PathError("read", path, e);
    }
    if (n == 0 || !onChunk(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  close(fd);
  return {};
}

}  // namespace zun::osutil
