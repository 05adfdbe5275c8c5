/*
 * Reads the working folder through getcwd, doubling its buffer while the path does not fit.
 */
#include <cerrno>
#include <unistd.h>

#include <vector>

#include "identity.h"

namespace zun::osutil {

std::string WorkingDir() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // Any other error, or a buffer already at 1 MiB, gives "".
    if (errno != ERANGE || buf.size() >= (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

}  // namespace zun::osutil
