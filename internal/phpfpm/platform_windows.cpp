// Windows runs no PHP-FPM pools of the program's own, so the socket dial
// answers that it is not available; the sbin folders do not exist there
// either.
#include "osutil/osutil.h"
#include "platform.h"

namespace zun::phpfpm {

Error dialUnix(const std::string& path, int) {
  return Errorf("dial unix %s: php-fpm sockets are not available on Windows", path);
}

std::string findSystemProgram(const std::string& name, const std::vector<std::string>&) {
  return osutil::Which(name);
}

}  // namespace zun::phpfpm
