#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform.h"

namespace zun::dbbackup::platform {

OutFile::~OutFile() {
  if (fd_ >= 0) close(fd_);
}

Error OutFile::Create(const std::string& path, uint32_t mode) {
  path_ = path;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errors::PathError("open", path, errno);
  if (fchmod(fd, mode) != 0) {
    int e = errno;
    close(fd);
    unlink(path.c_str());
    return errors::PathError("chmod", path, e);
  }
  fd_ = fd;
  return {};
}

Error OutFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error OutFile::Sync() {
  if (fsync(fd_) != 0) return errors::PathError("sync", path_, errno);
  return {};
}

Error OutFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return errors::PathError("close", path_, errno);
  return {};
}

InFile::~InFile() { Close(); }

Error InFile::Open(const std::string& path) {
  path_ = path;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::PathError("open", path, errno);
  fd_ = fd;
  return {};
}

errors::Result<size_t> InFile::Read(char* buf, size_t size) {
  while (true) {
    ssize_t n = read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(errors::PathError("read", path_, errno));
  }
}

void InFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Error CreateExclusive(const std::string& path, std::string_view data, uint32_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errors::PathError("open", path, errno);
  // The file is this call's own: one it could not finish is removed, not
  // left to be read later as a whole one.
  auto fail = [&](const char* op, int e) {
    unlink(path.c_str());
    return errors::PathError(op, path, e);
  };
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return fail("write", e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) return fail("close", errno);
  return {};
}

Error Chmod(const std::string& path, uint32_t mode) {
  if (chmod(path.c_str(), mode) != 0) return errors::PathError("chmod", path, errno);
  return {};
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

LocalTime Local(int64_t epoch) {
  time_t t = static_cast<time_t>(epoch);
  struct tm tm {};
  localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int64_t DaysBefore(int64_t epoch, int days) {
  time_t t = static_cast<time_t>(epoch);
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace zun::dbbackup::platform
