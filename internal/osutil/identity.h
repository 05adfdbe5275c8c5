// Who and where this process is: the running program's path as the system
// reports it, the working folder, and accounts looked up by numeric id.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"
#include "osutil.h"

namespace zun::osutil {

// The working folder; "" when it cannot be read.
std::string WorkingDir();

}  // namespace zun::osutil
