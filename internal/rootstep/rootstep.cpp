// The refusals every platform shares.
#include "rootstep.h"

#include <cerrno>

namespace zun::rootstep {

const Error errNotRegular = errors::New("not a regular file");
// A folder becomes an EISDIR path error, and anything else wraps errNotRegular after the operation
// and path, so IsWrongKind below recognizes either form.
Error NotRegular(const std::string& path, std::string_view op, bool isDir) {
  if (isDir) return errors::PathError(op, path, EISDIR);
  return Errorf("%s %s: %w", std::string(op), path, errNotRegular);
}
bool IsWrongKind(const Error& err) { return errors::IsErrno(err, EISDIR) || errors::Is(err, errNotRegular); }

const Error errRefusedForRoot = errors::New("refused for root rights");
const Error errInterrupted = errors::New("interrupted");
// Interrupted steps and the walk's refusals join the wrong-kind errors here, while RefusedForRoot
// singles out only the walk's refusals.
bool SudoCannotMend(const Error& err) {
  return IsWrongKind(err) || errors::Is(err, errRefusedForRoot) || errors::Is(err, errInterrupted);
}
bool RefusedForRoot(const Error& err) { return errors::Is(err, errRefusedForRoot); }

}  // namespace zun::rootstep
