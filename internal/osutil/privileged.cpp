// The privileged write, the same on every platform: only the attempts it is
// made of differ (privileged.h).
#include "privileged.h"

#include "pathutil/pathutil.h"

namespace zun::osutil {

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
    if (rootstep::SudoCannotMend(e)) return Errorf("cannot write %s: %w", path, e);
    return Errorf("cannot write %s: %w (%s)", path, e, kElevationHint);
  }
  return {};
}

}  // namespace zun::osutil
