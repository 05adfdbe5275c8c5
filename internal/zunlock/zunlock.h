// The workspace lock: an exclusive, non-blocking lock on ZUN_HOME/.zun.lock
// (flock on unix, a lock on its first byte on Windows) that serialises
// separate runs against one workspace.
//
// Entry points: Acquire, HeldByAncestor (the renewal hook's test that the
// issuing run above it holds the lock).
//
// Invariants: ErrLockHeld means only that another run holds the lock (any
// other failure is reported as itself, a permission problem included); the
// file is made 0644 whatever the umask, and the workspace owner's when a root
// run makes it.
#pragma once

#include <memory>
#include <string>

#include "errors/errors.h"

namespace zun::zunlock {

// Means another run holds the lock; recognised by identity through wrapping.
extern const Error ErrLockHeld;

class Handle {
 public:
  explicit Handle(int fd) : fd_(fd) {}
  ~Handle() { Release(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Unlocks and closes; the file stays on disk. Safe to call twice.
  void Release();

 private:
  int fd_ = -1;
};

// Takes the lock on root/.zun.lock. No handle and no error when root is
// empty or does not exist (nothing to lock yet).
Result<std::unique_ptr<Handle>> Acquire(const std::string& root);

// Whether the lock on root/.zun.lock is held by a process this run descends
// from (a zun command whose certbot runs the renewal hook). Always true on
// Windows, where no such hook runs and nothing tells the holder.
bool HeldByAncestor(const std::string& root);

}  // namespace zun::zunlock
