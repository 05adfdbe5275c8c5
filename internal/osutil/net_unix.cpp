// TCP listeners on unix systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Error DialLocal(const std::string& endpoint, int timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (endpoint.size() >= sizeof addr.sun_path) return errors::PathError("dial unix", endpoint, ENAMETOOLONG);
  std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::PathError("dial unix", endpoint, errno);
  // A blocking unix-domain connect waits for room in the listener's backlog
  // for as long as the send time-out allows.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = rc == 0 ? 0 : errno;
  if (err == EAGAIN) err = ETIMEDOUT;
  close(fd);
  if (err != 0) return errors::PathError("dial unix", endpoint, err);
  return {};
}

}  // namespace zun::osutil
