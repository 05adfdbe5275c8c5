// Shared libraries loaded at their first use (libcurl, the shared libcrypto;
// crypt32 and secur32 on Windows): linked, they would be mapped and relocated
// at the start of every command. The platform's loader sits in
// dynlib_<platform>.cpp.
//
// Entry points: Open, Symbol, Bind.
#pragma once

#include <initializer_list>
#include <string>

namespace zun::dynlib {

// The first of the libraries that loads, its symbols kept to itself;
// nullptr when none does, with the loader's reason in *why.
void* Open(std::initializer_list<const char*> names, std::string* why);
// The address of an exported function; nullptr when the library has none.
void* Symbol(void* lib, const char* name);

// Binds *fn to the function of that name; false when it is missing.
template <class F>
bool Bind(void* lib, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(Symbol(lib, name));
  return *fn != nullptr;
}

}  // namespace zun::dynlib
