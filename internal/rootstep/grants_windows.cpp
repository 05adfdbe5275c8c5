// Windows keeps no unix search bits: no folder is ever found out of the
// workers' reach there, so nothing is granted.
#include "rootstep.h"

namespace zun::rootstep {

Error GrantSearch(const std::string& folder, const std::string&, bool) {
  return Errorf("cannot grant search on %s: not on this platform", folder);
}

}  // namespace zun::rootstep
