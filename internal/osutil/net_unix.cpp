// TCP listeners on unix systems.
#include <unistd.h>

#include <cerrno>

#include "sockets.h"

namespace zun::osutil {

Error listenOnce(const sockaddr* sa, int len, const std::string& addr) {
  int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::PathError("listen tcp", addr, errno);
  // As servers open their ports: a port whose last connection is still
  // winding down (TIME_WAIT) counts as free. The IPv6 wildcard keeps the
  // system's dual-stack default, as a server that binds "::" does.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int err = 0;
  if (bind(fd, sa, static_cast<socklen_t>(len)) != 0 || listen(fd, 1) != 0) err = errno;
  close(fd);
  if (err != 0) return errors::PathError("listen tcp", addr, err);
  return {};
}

}  // namespace zun::osutil
