/*
 * Implements the error value: each Error shares an immutable node holding its message, wrapped
 * causes and errno, and an Error without a node stands for no error. The constructors build
 * messages from formats, paths or errno texts. The search helpers walk the cause tree depth first,
 * so a match anywhere in the wrapped chain counts.
 */
#include "errors.h"

#include <cerrno>
#include <cstring>

namespace zun::errors {

const std::string& Error::Message() const {
  // A default Error has no node, so a static empty string keeps the returned reference valid.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> none;
  return node_ ? node_->causes : none;
}

Error Error::Make(std::string message, std::vector<Error> causes, int errnum) {
  Error e;
  // The node is const and shared, so every copy of an Error keeps the same identity for Same and
  // Is.
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes), errnum});
  return e;
}

Error New(std::string message) { return Error::Make(std::move(message)); }

Error FormatError(std::string_view format, std::span<const strfmt::Arg> args,
                  const std::vector<Error>& errorArgs) {
  std::vector<size_t> wrapped;
  std::string message = strfmt::Format(format, args, &wrapped);
  std::vector<Error> causes;
  // Only arguments the format reported as %w that hold a non-empty Error become causes; a %w given
  // a non-Error argument adds none, since asErrorOrNone made it empty.
  for (size_t index : wrapped) {
    if (index < errorArgs.size() && errorArgs[index]) causes.push_back(errorArgs[index]);
  }
  return Error::Make(std::move(message), std::move(causes));
}

std::string ErrnoText(int errnum) {
  // The texts that differ from the C library's besides the first letter.
  switch (errnum) {
    case 0:
      return "success";
    case EAGAIN:
      return "resource temporarily unavailable";
    case ENOENT:
      return "no such file or directory";
    case EACCES:
      return "permission denied";
    case EPERM:
      return "operation not permitted";
    case EISDIR:
      return "is a directory";
    case ENOTDIR:
      return "not a directory";
    case EEXIST:
      return "file exists";
    // Worded here too because the Windows C library's texts differ.
    case ENOTEMPTY:
      return "directory not empty";
    case EXDEV:
      return "invalid cross-device link";
    case EBUSY:
      return "device or resource busy";
    case EPIPE:
      return "broken pipe";
    case EINVAL:
      return "invalid argument";
    case EBADF:
      return "bad file descriptor";
    case ENOSPC:
      return "no space left on device";
    case ENAMETOOLONG:
      return "file name too long";
    case ENOMEM:
      return "cannot allocate memory";
    case ELOOP:
      return "too many levels of symbolic links";
    case EADDRINUSE:
      return "address already in use";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "connection timed out";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    default:
      break;
  }
  // Lowers the first letter unless the second is also a capital, so "Bad address" becomes "bad
  // address" while a text starting with two capitals keeps them.
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Keeps errnum on the node so IsErrno and IsPermission still find it after later wraps.
Error FromErrno(int errnum) { return Error::Make(ErrnoText(errnum), {}, errnum); }

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string message;
  // Example: op "open", path "/x" and ENOENT give "open /x: no such file or directory".
  message.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::Make(std::move(message), {}, errnum);
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  std::string message;
  message.append(op).append(" ").append(from).append(" ").append(to).append(": ");
  message.append(ErrnoText(errnum));
  return Error::Make(std::move(message), {}, errnum);
}

bool Is(const Error& err, const Error& target) {
  // An empty error or target never matches, since neither has a node to share.
  if (!err || !target) return false;
  if (err.Same(target)) return true;
  for (const auto& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

namespace {
template <typename Match>
bool anyErrno(const Error& err, const Match& match) {
  // Depth first over the error and every cause, testing each node's own errno; a node without one
  // is tested with 0.
  if (!err) return false;
  if (match(err.Errno())) return true;
  for (const auto& cause : err.Causes()) {
    if (anyErrno(cause, match)) return true;
  }
  return false;
}
}  // namespace

bool IsErrno(const Error& err, int errnum) {
  return anyErrno(err, [errnum](int e) { return e == errnum; });
}
bool IsPermission(const Error& err) { return anyErrno(err, IsPermissionErrno); }
bool IsPermissionErrno(int errnum) { return errnum == EACCES || errnum == EPERM; }
bool IsNotExist(const Error& err) { return IsErrno(err, ENOENT); }

}  // namespace zun::errors
