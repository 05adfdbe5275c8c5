// The byte-range lock of the Windows build, reachable by its tests.
#pragma once

#include <windows.h>

#include "errors/errors.h"

namespace zun::zunlock {

// Takes byte 0 of the open file exclusively, without waiting (LockFileEx
// with flags 3, one byte, offset 0); fails with the system's error.
Error lockFile(HANDLE file);
// Releases that byte (UnlockFileEx).
Error unlockFile(HANDLE file);
// lockFile through the kernel32.dll function of that name, found at the
// first call; a name kernel32.dll lacks fails like any other lock error.
Error lockFileWith(HANDLE file, const char* procName);

}  // namespace zun::zunlock
