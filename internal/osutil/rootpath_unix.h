// Where a step taken with root rights lands: every symbolic link on the
// way is followed only when no account but root could have made or changed
// it (a link of root's in a folder only root can write), and the folder
// reached is then held open and checked to be that folder, so that nothing
// moved in the meantime redirects the step.
#pragma once

#include <string>

#include "errors/errors.h"

namespace zun::osutil {

struct RootTarget {
  std::string dir;   // the folder reached, without links ("/" for the top)
  std::string rest;  // the entry in it; past a folder this account cannot
                     // search, the rest of the path (only root sees there)
  bool hidden = false;
};

// Resolves the path as the kernel would, refusing a link that a non-root
// account owns or whose folder such an account can write, and a folder this
// account cannot look into that such an account can change. followFinal:
// a link at the end is followed (writes, reads) or is itself the entry
// (removals, ownership changes).
Result<RootTarget> resolveForRoot(const std::string& path, bool followFinal);

// A folder opened without being read (O_PATH) that is, at the moment it is
// open, the folder the path names with no link on the way.
class PinnedDir {
 public:
  static Result<PinnedDir> Open(const std::string& dir);
  PinnedDir(PinnedDir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PinnedDir(const PinnedDir&) = delete;
  PinnedDir& operator=(const PinnedDir&) = delete;
  ~PinnedDir();
  int fd() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  explicit PinnedDir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What every refusal of the walk wraps: no elevation can mend it.
extern const Error errRefusedForRoot;

// The error of a step whose folder turned into another one (a link or a
// moved folder) between the check and the step.
Error movedMeanwhile(const std::string& path);

// The shell function "pin <folder>": into the folder, status 5 when that
// is no longer the folder the check found (a link or a moved folder on
// the way).
extern const char* const kPinFunction;
// The start of the elevated scripts that act in one folder: pin "$1", then
// the script's own arguments start at $1.
extern const char* const kPinnedScriptHead;

}  // namespace zun::osutil
