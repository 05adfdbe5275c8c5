#include "hostsfile.h"
#include "osutil/osutil.h"

namespace zun::hostsfile {

// Plain concatenation: SystemRoot is taken as the system gives it.
std::string systemPath() {
  std::string root = osutil::Getenv("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return root + "\\System32\\drivers\\etc\\hosts";
}

// Windows answers localhost itself; its own file holds only comments.
std::string standardLines() { return ""; }

}  // namespace zun::hostsfile
