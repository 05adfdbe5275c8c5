#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "procfs/procfs.h"
#include "rootstep/rootstep.h"
#include "zunlock.h"

namespace zun::zunlock {

const Error ErrLockHeld = errors::New("another zun command is already running");

namespace {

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
    *err = rootstep::NotRegular(path, "open", info->isDir);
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
  if (fd < 0 && errors::IsPermissionErrno(openErr)) {
    fd = openLockFile(path, O_RDONLY);
    if (fd < 0) openErr = errno;
    if (fd < 0 && errors::IsPermissionErrno(openErr) && !osutil::ClaimOwnership(root)) {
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
    return Fail(Errorf("cannot open lock file %s: %w", path, rootstep::NotRegular(path)));
  }
  return lock(fd, path);
}

bool HeldByAncestor(const std::string& root) {
  struct stat st {};
  std::string path = pathutil::Join({root, ".zun.lock"});
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The device is compared only by inode: an overlay shows its own device
  // to stat and the layer's in the lock table.
  std::set<procfs::Pid> holders;
  for (const auto& l : procfs::Locks()) {
    if (l.kind == "FLOCK" && l.inode == st.st_ino) holders.insert(l.pid);
  }
  for (procfs::Pid pid = getppid(); pid > 1;) {
    if (holders.count(pid)) return true;
    auto stat = procfs::ReadStat(pid);
    if (!stat) break;
    pid = stat->ppid;
  }
  return false;
}

}  // namespace zun::zunlock
