// Windows has no root run over another account's workspace: zun never
// elevates itself there, and no renewal hook starts it.
#include "rootstep.h"

namespace zun::rootstep {

bool RootOverNonRootFiles(const std::vector<std::string>&) { return false; }
bool NonRootCanChange(const std::string&) { return false; }

}  // namespace zun::rootstep
