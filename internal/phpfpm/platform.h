// What the pools need from the operating system beyond files and programs:
// the account database and a unix-domain socket dial.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"

namespace zun::phpfpm {

struct currentAccount {
  std::string name;
  uint32_t gid = 0;
};
// The account of the current (real) user id.
Result<currentAccount> lookupCurrentUser();
Result<std::string> lookupGroupName(uint32_t gid);
// Connects to the socket and closes the connection at once; the error keeps
// its errno (a refused permission stays recognisable).
Error dialUnix(const std::string& path, int timeoutMs);

}  // namespace zun::phpfpm
