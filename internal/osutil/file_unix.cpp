// Open files and single-step folder calls on unix systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "file.h"
#include "rootstep/files_unix.h"
#include "statinfo_unix.h"

namespace zun::osutil {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left holding -1, so only this object's destructor closes the descriptor.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this check, a move into itself would close the descriptor and then keep it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path) {
  // Root opens only a regular file the walk reached.
  if (rootstep::IsRoot()) return OpenRegular(path);
  // Without root rights, any kind of file is opened through links, as far as the system allows.
  // O_CLOEXEC keeps the descriptor out of programs this process runs.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathError("open", path, errno));
  return File(fd, path);
}

Result<File> File::OpenRegular(const std::string& path) {
  // Every check on the kind of file is made in rootstep::OpenRegular. The path is kept only for
  // messages and Name().
  auto fd = rootstep::OpenRegular(path);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

namespace {

// Create, CreateMasked and CreateNew: fixMode gives the file exactly the
// mode, whatever the umask or the replaced file had.
Result<int> openForWrite(const std::string& path, uint32_t mode, bool exclusive, bool fixMode) {
  return rootstep::OpenForWrite(path, mode, exclusive, fixMode);
}

}  // namespace

Result<File> File::Create(const std::string& path, uint32_t mode) {
  // The open is not exclusive, so an existing file is reused. fixMode sets the exact mode in spite
  // of the umask.
  auto fd = openForWrite(path, mode, false, true);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

Result<File> File::CreateNew(const std::string& path, uint32_t mode) {
  // With exclusive set, any entry already at the path makes the open fail instead of being reused.
  auto fd = openForWrite(path, mode, true, true);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

Result<File> File::CreateMasked(const std::string& path, uint32_t mode) {
  // With fixMode off, the umask is left to trim the mode of a new file.
  auto fd = openForWrite(path, mode, false, false);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

Result<File> File::Reopen() const {
  // The descriptor's entry in /proc opens the file it holds, not the path.
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // The new descriptor has its own offset, starting at zero, so reading from it does not move this
  // handle's write position. Errors still name path_.
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(errors::PathError("open", path_, errno));
  return File(fd, path_);
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return errors::PathError("sync", path_, errno);
  return {};
}

Result<size_t> File::Read(char* buf, size_t n) {
  // A read is tried again only when a signal interrupted it. A short count is returned as it is,
  // so callers loop, as readChunks does.
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(errors::PathError("read", path_, errno));
  }
}

Result<size_t> File::ReadAt(char* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  // pread leaves the descriptor's offset alone, so ReadAt can be mixed with Read. It stops short
  // only at the end of the file: asking for 100 bytes at offset 950 of a 1000-byte file gives 50.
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
  // write may take only part of the data, so the loop goes on from off until every byte is
  // written. It also retries after a signal.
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
  // fd_ is cleared before close, so neither a second Close nor the destructor closes that number
  // again, even when close reports an error. EINTR counts as closed.
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return errors::PathError("close", path_, errno);
  return {};
}

Error Rename(const std::string& from, const std::string& to) { return rootstep::Rename(from, to); }

bool IsCrossDevice(const Error& err) { return errors::IsErrno(err, EXDEV); }

Error RenameNoReplace(const std::string& from, const std::string& to) {
  return rootstep::RenameNoReplace(from, to);
}

// Unix keeps trailing dots and spaces in a name, so every name reaches its own entry.
bool NameOpensAsItself(std::string_view) { return true; }

Error Mkdir(const std::string& path, uint32_t mode) { return rootstep::Mkdir(path, mode); }

Result<std::string> MkdirTemp(const std::string& dir, const std::string& prefix) {
  return rootstep::MkdirTemp(dir, prefix);
}

Error Chmod(const std::string& path, uint32_t mode) { return rootstep::Chmod(path, mode); }

Result<std::string> Readlink(const std::string& path) { return rootstep::readLinkAt(AT_FDCWD, path, path); }

Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which is copied and then released with
  // free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Fail(errors::PathError("realpath", path, errno));
  std::string out = resolved;
  std::free(resolved);
  return out;
}

}  // namespace zun::osutil
