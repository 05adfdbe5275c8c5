// The error value used across the program: a message, the causes it wraps
// (searchable by identity), and the operating-system errno when it has one. A
// default-constructed Error means "no error".
//
// Entry points: Errorf (with %w to wrap), Is, IsPermission, IsNotExist,
// PathError.
//
// Is finds a cause by identity through every wrap, so a caller can add context
// without hiding what went wrong; a system error reads as the operating system
// words it ("open /x: no such file or directory"), also on Windows.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "strfmt/strfmt.h"

namespace zun::errors {

class Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& Message() const;
  // errno carried by this error itself (not its causes); 0 when none.
  int Errno() const { return node_ ? node_->errnum : 0; }
  const std::vector<Error>& Causes() const;
  // Identity: true when both refer to the same error value.
  bool Same(const Error& other) const { return node_ && node_ == other.node_; }

  static Error Make(std::string message, std::vector<Error> causes = {}, int errnum = 0);

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    int errnum = 0;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

Error New(std::string message);

// Builds an error from a format; every Error given to a %w verb is kept as a
// cause, so Is() still finds it.
Error FormatError(std::string_view format, std::span<const strfmt::Arg> args,
                  const std::vector<Error>& errorArgs);

template <class T>
Error asErrorOrNone(const T&) {
  return {};
}
inline Error asErrorOrNone(const Error& e) { return e; }

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return New(std::string(format));
  } else {
    const strfmt::Arg list[] = {strfmt::Arg(args)...};
    std::vector<Error> errs = {asErrorOrNone(args)...};
    return FormatError(format, list, errs);
  }
}

// The reason text of an errno, worded as the program's messages show it:
// "no such file or directory", "permission denied", "is a directory".
std::string ErrnoText(int errnum);
// Bare operating-system error: the reason text, errno kept.
Error FromErrno(int errnum);
// "<op> <path>: <reason>", errno kept.
Error PathError(std::string_view op, std::string_view path, int errnum);
// "<op> <from> <to>: <reason>", errno kept (rename, link, symlink).
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum);

// Searches the error and every cause it wraps.
bool Is(const Error& err, const Error& target);
bool IsErrno(const Error& err, int errnum);
bool IsPermission(const Error& err);  // EACCES or EPERM
bool IsNotExist(const Error& err);    // ENOENT

}  // namespace zun::errors

namespace zun {
using errors::Error;
using errors::Errorf;
using errors::Fail;
using errors::Result;
}  // namespace zun
