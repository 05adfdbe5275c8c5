// File-system helpers built on the platform's calls, the same everywhere.
#include "osutil.h"

namespace zun::osutil {

Error RemoveAll(const std::string& path) {
  auto left = RemoveTree(path);
  if (left.empty()) return {};
  return left.front().err;
}

}  // namespace zun::osutil
