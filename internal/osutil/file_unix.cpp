// Open files and single-step folder calls on unix systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "file.h"
#include "rootpath_unix.h"
#include "statinfo_unix.h"

namespace zun::osutil {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathError("open", path, errno));
  return File(fd, path);
}

namespace {

Error notRegular(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return errors::PathError("read", path, EISDIR);
  return Errorf("read %s: not a regular file", path);
}

}  // namespace

Result<File> File::OpenRegular(const std::string& path) {
  if (geteuid() == 0) {
    // From the folder the walk holds: no link of another account's on the
    // way, and none at the file itself; in a folder another account can
    // change, only what that account could read (openRegularAt).
    auto where = rootEntryOf(path, true, "open");
    if (!where) return Fail(where.error());
    auto fd = openRegularAt(where->fd.get(), where->rest, path, where->facts);
    if (!fd) {
      // A link there now was not there for the walk.
      if (errors::IsErrno(fd.error(), ELOOP)) return Fail(movedMeanwhile(path));
      return Fail(fd.error());
    }
    return File(*fd, path);
  }
  // Looked at before opening: opening a device can itself act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(notRegular(path, st));
  } else if (errno == ENOENT || errno == ENOTDIR) {
    // Missing: the open would only say so again.
    return Fail(errors::PathError("open", path, errno));
  }
  // Non-blocking so that a named pipe swapped in since the look above
  // cannot hang the open; cleared again once the file is known regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(errors::PathError("open", path, errno));
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(errors::PathError("read", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(notRegular(path, st));
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd, path);
}

namespace {

// Create, CreateMasked and CreateNew: fixMode gives the file exactly the
// mode, whatever the umask or the replaced file had.
Result<int> openForWrite(const std::string& path, uint32_t mode, bool exclusive, bool fixMode) {
  // A link at the name itself is never followed.
  auto at = entryAt(path, false, "open");
  if (!at) return Fail(at.error());
  auto opened = openForWriteAt(at->dirFd, at->name, path, mode, exclusive);
  if (!opened) return Fail(opened.error());
  if (fixMode && fchmod(opened->fd, mode) != 0) {
    int e = errno;
    ::close(opened->fd);
    if (opened->created) unlinkat(at->dirFd, at->name.c_str(), 0);
    return Fail(errors::PathError("chmod", path, e));
  }
  return opened->fd;
}

}  // namespace

Result<File> File::Create(const std::string& path, uint32_t mode) {
  auto fd = openForWrite(path, mode, false, true);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

Result<File> File::CreateNew(const std::string& path, uint32_t mode) {
  auto fd = openForWrite(path, mode, true, true);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

Result<File> File::CreateMasked(const std::string& path, uint32_t mode) {
  auto fd = openForWrite(path, mode, false, false);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

Result<File> File::Reopen() const {
  // The descriptor's entry in /proc opens the file it holds, not the path.
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(errors::PathError("open", path_, errno));
  return File(fd, path_);
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return errors::PathError("sync", path_, errno);
  return {};
}

Result<size_t> File::Read(char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(errors::PathError("read", path_, errno));
  }
}

Result<size_t> File::ReadAt(char* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::PathError("read", path_, errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Error File::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathError("write", path_, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Error File::Chown(uint32_t uid, uint32_t gid) {
  // fchownat on the descriptor itself: the one call for an open file and
  // for a folder held by its path alone (O_PATH).
  if (fchownat(fd_, "", uid, gid, AT_EMPTY_PATH) != 0) return errors::PathError("chown", path_, errno);
  return {};
}

Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return Fail(errors::PathError("stat", path_, errno));
  return toInfo(st);
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return errors::PathError("close", path_, errno);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errors::LinkError("rename", from, to, errno);
  return {};
}

bool IsCrossDevice(const Error& err) { return errors::IsErrno(err, EXDEV); }

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  // A file system without the flag: a hard link is refused just as surely
  // when the name is taken, and the old name then goes.
  if (e == EINVAL || e == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) != 0) return errors::LinkError("rename", from, to, errno);
    // The old name must go too, or the file stands under both: then the
    // new one is taken back and the caller told.
    if (::unlink(from.c_str()) != 0) {
      Error err = errors::LinkError("rename", from, to, errno);
      if (::unlink(to.c_str()) != 0) {
        return Errorf("%w (additionally failed to remove %s: %s)", err, to, errors::ErrnoText(errno));
      }
      return err;
    }
    return {};
  }
  return errors::LinkError("rename", from, to, e);
}

bool NameOpensAsItself(std::string_view) { return true; }

Error Mkdir(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return errors::PathError("mkdir", path, errno);
  return {};
}

Result<std::string> MkdirTemp(const std::string& dir, const std::string& prefix) {
  std::string path = (dir.empty() ? std::string(".") : dir) + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(path.data())) return Fail(errors::PathError("mkdirtemp", path, errno));
  return path;
}

Error Chmod(const std::string& path, uint32_t mode) {
  if (geteuid() == 0) {
    // The entry the walk opened, without opening the file itself (O_PATH):
    // fchmod takes no such descriptor, its /proc name reaches that very
    // file. In a folder another account can change, no file with a second
    // link, which may be a file of root's.
    auto where = rootEntryOf(path, true, "chmod");
    if (!where) return where.error();
    if (!where->entry.valid()) return errors::PathError("chmod", path, ENOENT);
    struct stat st {};
    if (fstat(where->entry.get(), &st) != 0) return errors::PathError("chmod", path, errno);
    if (S_ISLNK(st.st_mode)) return movedMeanwhile(path);
    if (S_ISREG(st.st_mode) && st.st_nlink != 1 && !where->facts.rootOnly) {
      return refusedForRoot(strfmt::Sprintf(
          "%s has more than one link, in a folder a non-root account can change; root rights never change its mode",
          path));
    }
    std::string self = "/proc/self/fd/" + std::to_string(where->entry.get());
    if (::chmod(self.c_str(), mode) != 0) return errors::PathError("chmod", path, errno);
    return {};
  }
  if (::chmod(path.c_str(), mode) != 0) return errors::PathError("chmod", path, errno);
  return {};
}

Result<std::string> Readlink(const std::string& path) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(errors::PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Fail(errors::PathError("realpath", path, errno));
  std::string out = resolved;
  std::free(resolved);
  return out;
}

}  // namespace zun::osutil
