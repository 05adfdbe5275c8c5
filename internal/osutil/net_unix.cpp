// TCP listeners on unix systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "osutil.h"
#include "strfmt/strfmt.h"

namespace zun::osutil {

Error ListenTCP(const std::string& ip, int port) {
  std::string addr = strfmt::Sprintf("%s:%d", ip, port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (port < 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    return Errorf("listen tcp %s: invalid address", addr);
  }
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::PathError("listen tcp", addr, errno);
  // As servers open their ports: a port whose last connection is still
  // winding down (TIME_WAIT) counts as free.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int err = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) err = errno;
  close(fd);
  if (err != 0) return errors::PathError("listen tcp", addr, err);
  return {};
}

}  // namespace zun::osutil
