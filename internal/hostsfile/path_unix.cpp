#include "hostsfile.h"

namespace zun::hostsfile {

std::string systemPath() { return "/etc/hosts"; }

}  // namespace zun::hostsfile
