// The portable view of Windows file information, shared by the Windows
// files of this package.
#pragma once

#include <string>

#include "osutil.h"
#include "win32/win32.h"

namespace zun::osutil {

// Examines an open handle: kind, size, time, link count, volume, and a
// mode that says only whether the file is read-only (0444 or 0666; folders
// 0555 or 0777).
Result<FileInfo> infoOf(HANDLE h, const std::string& path, const char* op);
// Opens the path for examination only; follow decides whether a final
// symbolic link (or junction) is followed.
Result<win32::Handle> openForInfo(const std::string& path, bool follow, const char* op);
// The target a symbolic link or junction names (its print name).
Result<std::string> readReparseTarget(HANDLE h, const std::string& path);

}  // namespace zun::osutil
