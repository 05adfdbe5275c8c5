/*
 * Loads libraries through dlopen, binding every symbol at once and keeping them local to the
 * library; Symbol looks exports up with dlsym.
 */
#include <dlfcn.h>

#include "dynlib.h"

namespace zun::dynlib {

void* Open(std::initializer_list<const char*> names, std::string* why) {
  std::string reason;
  for (const char* name : names) {
    if (void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return lib;
    const char* err = dlerror();
    // Only the first failure's dlerror text becomes the reason.
    if (reason.empty() && err) reason = err;
  }
  if (why) *why = reason;
  return nullptr;
}

void* Symbol(void* lib, const char* name) { return lib ? dlsym(lib, name) : nullptr; }

}  // namespace zun::dynlib
