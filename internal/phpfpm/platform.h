// What the pools need from the operating system beyond files, programs,
// accounts and the process table: a unix-domain socket dial and the
// programs that live in the system folders.
#pragma once

#include <string>
#include <vector>

#include "errors/errors.h"

namespace zun::phpfpm {

// Connects to the socket and closes the connection at once; the error keeps
// its errno (a refused permission stays recognisable).
Error dialUnix(const std::string& path, int timeoutMs);
// A program by name on the search path, else the first executable of the
// fixed paths (the sbin folders an ordinary account's search path lacks).
std::string findSystemProgram(const std::string& name, const std::vector<std::string>& fallbacks);

}  // namespace zun::phpfpm
