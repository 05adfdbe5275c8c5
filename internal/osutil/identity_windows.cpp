#include <windows.h>

#include "identity.h"
#include "win32/win32.h"

namespace zun::osutil {

std::string WorkingDir() {
  // The first call gives the size the folder needs, its end included.
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return "";
  std::wstring buf(size, L'\0');
  DWORD n = GetCurrentDirectoryW(size, buf.data());
  if (n == 0 || n >= size) return "";
  buf.resize(n);
  return win32::Narrow(buf);
}

}  // namespace zun::osutil
