// The one call of the backups that differs by platform: the local clock's
// broken-down time (the C library's thread-safe form). Everything else in
// the package is portable (files through osutil::File).
#pragma once

#include <ctime>

namespace zun::dbbackup::platform {

std::tm LocalTm(std::time_t t);

}  // namespace zun::dbbackup::platform
