// The privileged write, the same on every platform: only the attempts it is
// made of differ (privileged.h).
#include "privileged.h"

#include <cerrno>

#include "pathutil/pathutil.h"

namespace zun::osutil {

const Error errNotRegular = errors::New("not a regular file");
Error notRegular(const std::string& path) { return Errorf("open %s: %w", path, errNotRegular); }
bool isWrongKind(const Error& err) { return errors::IsErrno(err, EISDIR) || errors::Is(err, errNotRegular); }

const Error errRefusedForRoot = errors::New("refused for root rights");
bool sudoCannotMend(const Error& err) { return isWrongKind(err) || errors::Is(err, errRefusedForRoot); }
bool RefusedForRoot(const Error& err) { return errors::Is(err, errRefusedForRoot); }

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  return atomicWrite(path, data, WriteSpec{mode, true, false});
}

Error WriteFilePrivileged(const std::string& path, std::string_view data) {
  return WriteFilePrivileged(path, data, WriteSpec{});
}

Error WriteFilePrivileged(const std::string& path, std::string_view data, const WriteSpec& spec) {
  if (auto err = EnsureDir(pathutil::Dir(path))) return err;
  Error err = atomicWrite(path, data, spec);
  if (!err) return {};
  if (!fallbackMayMend(err)) return err;
  if (auto e = writeFilePrivilegedFallback(path, data, spec)) {
    if (sudoCannotMend(e)) return Errorf("cannot write %s: %w", path, e);
    return Errorf("cannot write %s: %w (%s)", path, e, kElevationHint);
  }
  return {};
}

}  // namespace zun::osutil
