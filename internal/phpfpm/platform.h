// What the pools need from the operating system beyond files, programs and
// accounts: a unix-domain socket dial.
#pragma once

#include <string>

#include "errors/errors.h"

namespace zun::phpfpm {

// Connects to the socket and closes the connection at once; the error keeps
// its errno (a refused permission stays recognisable).
Error dialUnix(const std::string& path, int timeoutMs);

}  // namespace zun::phpfpm
