#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "strfmt/strfmt.h"

#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "zunlock.h"

namespace zun::zunlock {

const Error ErrLockHeld = errors::New("another zun command is already running");

namespace {

bool isPermission(int e) { return e == EACCES || e == EPERM; }

// The lock file never leaks into children (web servers, pm2, php-fpm). A
// named pipe in its place must not hold the open up (read-only, it would
// wait for a writer for good), hence non-blocking.
int openLockFile(const std::string& path, int flags) {
  flags |= O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!(flags & O_CREAT)) return open(path.c_str(), flags);
  int fd = open(path.c_str(), flags | O_EXCL, 0644);
  if (fd >= 0) {
    // Made here: 0644 whatever the umask, or a lock first taken by root
    // under umask 077 would shut every other account out for good.
    if (fchmod(fd, 0644) != 0) {
      int e = errno;
      close(fd);
      unlink(path.c_str());
      errno = e;
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open(path.c_str(), flags & ~O_CREAT);
}

// With root rights (certbot's hook over the operator's workspace): from the
// workspace folder held, never through a link of another account's; a lock
// file made there is the workspace owner's, as everything root makes in
// another account's folder.
int openLockFileForRoot(const std::string& root, Error* err) {
  auto folder = osutil::Folder::Open(root, false);
  if (!folder) {
    *err = folder.error();
    return -1;
  }
  std::string path = folder->Join(".zun.lock");
  if (auto info = folder->Lstat(".zun.lock"); info && !info->isRegular) {
    *err = info->isDir ? errors::PathError("open", path, EISDIR) : Errorf("open %s: not a regular file", path);
    return -1;
  }
  auto file = folder->CreateNew(".zun.lock", 0644);
  if (file) {
    if (auto to = folder->OwnerOfNew()) {
      if (auto e = file->Chown(to->uid, to->gid)) {
        *err = e;
        return -1;
      }
    }
  } else if (errors::IsErrno(file.error(), EEXIST)) {
    file = folder->OpenRegular(".zun.lock");
  }
  if (!file) {
    *err = file.error();
    return -1;
  }
  return file->Release();
}

// Takes the lock on the open lock file (the descriptor is the handle's, or
// closed).
Result<std::unique_ptr<Handle>> lock(int fd, const std::string& path) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(fd);
    // Only a lock that another process really holds is "busy"; any other
    // failure is its own error, or a missed refresh could pass as a skip.
    if (e == EWOULDBLOCK || e == EAGAIN) {
      return Fail(Errorf("%w (could not lock %s): %w", ErrLockHeld, path, errors::FromErrno(e)));
    }
    return Fail(Errorf("could not lock %s: %w", path, errors::FromErrno(e)));
  }
  return std::make_unique<Handle>(fd);
}

}  // namespace

void Handle::Release() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<Handle>> Acquire(const std::string& root) {
  if (root.empty()) return std::unique_ptr<Handle>();
  struct stat st {};
  if (stat(root.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return std::unique_ptr<Handle>();
    // Anything but "missing" must not quietly run without the lock.
    return Fail(Errorf("cannot examine workspace %s: %w", root, errors::PathError("stat", root, e)));
  }
  std::string path = pathutil::Join({root, ".zun.lock"});
  if (geteuid() == 0) {
    Error err;
    int fd = openLockFileForRoot(root, &err);
    if (fd < 0) return Fail(Errorf("cannot open lock file %s: %w", path, err));
    return lock(fd, path);
  }
  int fd = openLockFile(path, O_RDWR | O_CREAT);
  int openErr = fd < 0 ? errno : 0;
  if (fd < 0 && isPermission(openErr)) {
    fd = openLockFile(path, O_RDONLY);
    if (fd < 0) openErr = errno;
    if (fd < 0 && isPermission(openErr) && !osutil::ClaimOwnership(root)) {
      fd = openLockFile(path, O_RDWR | O_CREAT);
      if (fd < 0) openErr = errno;
    }
  }
  if (fd < 0) {
    return Fail(Errorf("cannot open lock file %s: %w", path, errors::PathError("open", path, openErr)));
  }
  struct stat lst {};
  if (fstat(fd, &lst) != 0 || !S_ISREG(lst.st_mode)) {
    close(fd);
    return Fail(Errorf("cannot open lock file %s: open %s: not a regular file", path, path));
  }
  return lock(fd, path);
}

namespace {

// The parent of a process, from /proc/<pid>/stat ("pid (comm) state ppid
// ..."; comm may hold blanks and parentheses); 0 when unknown.
long parentOf(long pid) {
  auto stat = osutil::ReadRegularFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return 0;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  auto rest = strfmt::Fields(std::string_view(*stat).substr(close + 1));
  return rest.size() >= 2 ? std::atol(rest[1].c_str()) : 0;
}

}  // namespace

bool HeldByAncestor(const std::string& root) {
  struct stat st {};
  std::string path = pathutil::Join({root, ".zun.lock"});
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // /proc/locks: "<n>: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF";
  // a waiter's line has "->" after the number. The device is compared only
  // by inode: an overlay shows its own device to stat and the layer's here.
  auto locks = osutil::ReadRegularFile("/proc/locks", 16 << 20);
  if (!locks) return false;
  std::set<long> holders;
  for (const auto& line : strfmt::Split(*locks, "\n")) {
    auto f = strfmt::Fields(line);
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    auto dev = strfmt::Split(f[5], ":");
    if (dev.size() != 3 || std::strtoull(dev[2].c_str(), nullptr, 10) != st.st_ino) continue;
    holders.insert(std::atol(f[4].c_str()));
  }
  for (long pid = getppid(); pid > 1; pid = parentOf(pid)) {
    if (holders.count(pid)) return true;
  }
  return false;
}

}  // namespace zun::zunlock
