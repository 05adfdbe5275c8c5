// Windows never elevates a step itself: a program is run as the terminal
// that started the run may run it.
#include "osutil.h"

namespace zun::osutil {

bool RootMayRun(const std::string& path) { return IsExecutableFile(path); }

std::string RootProgram(const std::string& name) { return Which(name); }

std::string RootSearchPath() { return ""; }

}  // namespace zun::osutil
