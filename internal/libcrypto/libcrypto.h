// OpenSSL's libcrypto (Linux only), opened with dlopen at its first use, once
// per run. Linked into the program, its constructor and relocations would be
// paid at the start of every command, though only a few hash or read
// certificates. Each user binds the functions it needs once (Resolve) into its
// own table of pointers, declared with the library's types or opaque ones; the
// error names the library and any missing function.
#pragma once

#include <initializer_list>

#include "errors/errors.h"

namespace zun::libcrypto {

// The file opened: the OpenSSL 3 ABI the program is built against.
inline constexpr const char* kLibraryName = "libcrypto.so.3";

// One function to look up: its exported name and the pointer to fill.
class Binding {
 public:
  template <class F>
  Binding(const char* name, F* slot)
      : name_(name), slot_(slot), set_([](void* s, void* sym) { *static_cast<F*>(s) = reinterpret_cast<F>(sym); }) {}

  const char* name() const { return name_; }
  void set(void* sym) const { set_(slot_, sym); }

 private:
  const char* name_;
  void* slot_;
  void (*set_)(void*, void*);
};

// Opens the library (once per run, kept open) and fills every binding. The
// error names the library and, when one is missing, the function; the
// pointers are then left unset and must not be used.
Error Resolve(std::initializer_list<Binding> functions);

}  // namespace zun::libcrypto
