/*
 * Loads libraries with LoadLibraryA and finds exports with GetProcAddress; a failure to load any
 * name is reported by its numeric code.
 */
#include <windows.h>

#include "dynlib.h"

namespace zun::dynlib {

void* Open(std::initializer_list<const char*> names, std::string* why) {
  DWORD code = 0;
  for (const char* name : names) {
    if (HMODULE lib = LoadLibraryA(name)) return reinterpret_cast<void*>(lib);
    // The first failure's code is kept; later names never replace it.
    if (code == 0) code = GetLastError();
  }
  if (why) *why = "error " + std::to_string(code);
  return nullptr;
}

void* Symbol(void* lib, const char* name) {
  if (!lib) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

}  // namespace zun::dynlib
