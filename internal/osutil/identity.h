// Who and where this process is: the running program's path as the system
// reports it, the working folder, and accounts looked up by numeric id.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"
#include "osutil.h"

namespace zun::osutil {

// The path of the running program's executable as the system reports it;
// "" when it reports nothing.
std::string ExecutablePath();
// The working folder; "" when it cannot be read.
std::string WorkingDir();
// The account with the numeric user id; "user: unknown userid N" when the
// system has none.
Result<User> LookupUserByID(uint32_t uid);

}  // namespace zun::osutil
