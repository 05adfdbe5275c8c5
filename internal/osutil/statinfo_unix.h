// The portable view of a unix stat record, shared by the unix files of
// this package.
#pragma once

#include <sys/stat.h>

#include "osutil.h"

namespace zun::osutil {

FileInfo toInfo(const struct stat& st);

}  // namespace zun::osutil
