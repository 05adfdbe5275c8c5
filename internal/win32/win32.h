// What every Windows-only file of the program shares (this package exists in
// the Windows build alone): UTF-8 inside, UTF-16 at the system's wide calls,
// and system errors turned into the program's errors (the errno identity the
// portable code tests for, and a lower-case reason).
//
// Invariant: every file call gets WidePath (UTF-16, extended length), so a
// deep path works as it does on unix.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zun::win32 {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// A path for the system's file calls: UTF-16, and in the extended-length
// form when it is too long for their ordinary one
// (pathutil::windows::ExtendedLength). Messages keep the path as given.
std::wstring WidePath(std::string_view path);

// The errno that the portable code tests for (ENOENT, EACCES, EEXIST, ...);
// 0 when the system error has none.
int ErrnoOf(DWORD code);
// The reason text: the errno's wording when there is one, else the
// system's own message with a lower-case first letter and no final period.
std::string ReasonOf(DWORD code);
// Bare system error: the reason, errno kept.
Error FromCode(DWORD code);
// "<op> <path>: <reason>", errno kept.
Error PathError(std::string_view op, std::string_view path, DWORD code);
// "<op> <from> <to>: <reason>", errno kept.
Error LinkError(std::string_view op, std::string_view from, std::string_view to, DWORD code);

// An environment variable of the process (the block children inherit), as
// UTF-8; "" and false when unset.
bool LookupEnv(const char* name, std::string* value);

// Owns a handle; closes it when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = o.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void Close() {
    if (Valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace zun::win32
