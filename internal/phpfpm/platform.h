// What the pools need from the operating system beyond files, programs and
// accounts: a unix-domain socket dial, the programs that live in the
// system folders and the process table.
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

// The processes whose title (command line) is exactly the text, in process
// table order; none where the table cannot be read.
std::vector<int> processesTitled(const std::string& title);
// The process (a decimal id) exists and has not ended (no zombie).
bool processLive(const std::string& pid);

}  // namespace zun::phpfpm
