/*
 * Returns the broken-down local time for t through the reentrant localtime_r.
 */
#include "platform.h"

namespace zun::dbbackup::platform {

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace zun::dbbackup::platform
