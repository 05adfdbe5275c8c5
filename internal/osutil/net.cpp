// The listener test of the port search: the address is read here, the
// socket opened by the platform's file.
#include "sockets.h"  // first: Winsock's headers go before windows.h

#include "osutil.h"
#include "strfmt/strfmt.h"

namespace zun::osutil {

Error ListenTCP(const std::string& ip, int port) {
  bool v6 = ip.find(':') != std::string::npos;
  std::string addr = strfmt::Sprintf(v6 ? "[%s]:%d" : "%s:%d", ip, port);
  sockaddr_storage ss{};
  int len = 0;
  bool valid = port >= 0 && port <= 65535;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    valid = valid && inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr) == 1;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    valid = valid && inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) == 1;
    len = sizeof *sa;
  }
  if (!valid) return Errorf("listen tcp %s: invalid address", addr);
  return listenOnce(reinterpret_cast<const sockaddr*>(&ss), len, addr);
}

}  // namespace zun::osutil
