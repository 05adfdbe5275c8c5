// Unix-domain sockets on unix systems.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "osutil/osutil.h"
#include "platform.h"

namespace zun::phpfpm {

Error dialUnix(const std::string& path, int timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return errors::PathError("dial unix", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::PathError("dial unix", path, errno);
  // A blocking unix-domain connect waits for room in the listener's backlog
  // for as long as the send time-out allows.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = rc == 0 ? 0 : errno;
  if (err == EAGAIN) err = ETIMEDOUT;
  close(fd);
  if (err != 0) return errors::PathError("dial unix", path, err);
  return {};
}

std::string findSystemProgram(const std::string& name, const std::vector<std::string>& fallbacks) {
  return osutil::FindBinary(name, fallbacks);
}

}  // namespace zun::phpfpm
