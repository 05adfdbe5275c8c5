/*
 * Loads the crypto library lazily and binds named functions into pointer slots that callers own.
 * open() keeps one Library for the whole process, filled under call_once, and Resolve looks up
 * every name before it writes to any slot.
 */
#include <mutex>
#include <string>
#include <vector>

#include "dynlib/dynlib.h"
#include "libcrypto.h"

namespace zun::libcrypto {

namespace {

struct Library {
  void* handle = nullptr;
  std::string error;
};

const Library& open() {
  static Library lib;
  static std::once_flag once;
  // A failed open is kept as well, so each later call reports the same error without trying to
  // load the library again.
  std::call_once(once, [] { lib.handle = dynlib::Open({kLibraryName}, &lib.error); });
  return lib;
}

}  // namespace

Error Resolve(std::initializer_list<Binding> functions) {
  const Library& lib = open();
  if (!lib.handle) return Errorf("OpenSSL's crypto library %s could not be loaded: %s", kLibraryName, lib.error);
  std::vector<void*> found;
  found.reserve(functions.size());
  for (const Binding& fn : functions) {
    void* sym = dynlib::Symbol(lib.handle, fn.name());
    if (!sym) return Errorf("OpenSSL's crypto library %s has no function %s", kLibraryName, fn.name());
    found.push_back(sym);
  }
  size_t i = 0;
  for (const Binding& fn : functions) fn.set(found[i++]);
  return {};
}

}  // namespace zun::libcrypto
