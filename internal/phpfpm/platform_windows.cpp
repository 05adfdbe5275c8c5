// Windows has no unix account database and runs no PHP-FPM pools of the
// program's own, so these answer that they are not available; the sbin
// folders do not exist there either.
#include "osutil/osutil.h"
#include "platform.h"

namespace zun::phpfpm {

Result<currentAccount> lookupCurrentUser() {
  return Fail(errors::New("user: unix accounts are not available on Windows"));
}

Result<std::string> lookupGroupName(uint32_t gid) {
  return Fail(Errorf("group: lookup groupid %d: unix groups are not available on Windows", gid));
}

Error dialUnix(const std::string& path, int) {
  return Errorf("dial unix %s: php-fpm sockets are not available on Windows", path);
}

std::string findSystemProgram(const std::string& name, const std::vector<std::string>&) {
  return osutil::Which(name);
}

}  // namespace zun::phpfpm
