// Unix-domain sockets and the system folders' programs on unix systems.
#include "osutil/osutil.h"
#include "platform.h"

namespace zun::phpfpm {

Error dialUnix(const std::string& path, int timeoutMs) { return osutil::DialLocal(path, timeoutMs); }

std::string findSystemProgram(const std::string& name, const std::vector<std::string>& fallbacks) {
  return osutil::FindBinary(name, fallbacks);
}

}  // namespace zun::phpfpm
