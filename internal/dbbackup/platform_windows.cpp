// The backups' file handles, exclusive creation, modes and local clock on
// Windows. Files the unix build makes 0600 get the private access list
// (osutil::OpenForWrite).
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "osutil/file.h"
#include "osutil/security_windows.h"
#include "platform.h"
#include "win32/win32.h"

namespace zun::dbbackup::platform {
namespace {

// The CRT descriptor owns the handle, so the handle returned here is only borrowed and is never
// closed on its own.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

Result<int> adopt(win32::Handle h, const std::string& path, int flags) {
  // _O_BINARY stops newline translation and _O_NOINHERIT keeps child processes from getting the
  // descriptor. Release comes only after the check, so if wrapping fails, h still holds the
  // handle.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.Get()), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return Fail(errors::PathError("open", path, errno));
  h.Release();
  return fd;
}

Error writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // Each call writes at most 1 << 30 bytes so the count fits a DWORD. WriteFile may write fewer
    // bytes, and only the n bytes written are dropped from the front, so a 3 GiB view takes at
    // least three calls.
    if (!WriteFile(handleOf(fd), data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), &n,
                   nullptr)) {
      return win32::PathError("write", path, GetLastError());
    }
    data.remove_prefix(n);
  }
  return {};
}

}  // namespace

// Covers an OutFile that was never closed. A close error here is lost, so callers that need it
// call Close.
OutFile::~OutFile() {
  if (fd_ >= 0) _close(fd_);
}

// path_ is stored first so that later Write, Sync and Close errors can name the file. CREATE_NEW
// fails when anything already exists at path.
Error OutFile::Create(const std::string& path, uint32_t mode) {
  path_ = path;
  auto h = osutil::OpenForWrite(path, mode, CREATE_NEW);
  if (!h) return h.error();
  auto fd = adopt(std::move(*h), path, _O_WRONLY);
  if (!fd) return fd.error();
  fd_ = *fd;
  return {};
}

Error OutFile::Write(std::string_view data) { return writeAll(fd_, path_, data); }

Error OutFile::Sync() {
  if (!FlushFileBuffers(handleOf(fd_))) return win32::PathError("sync", path_, GetLastError());
  return {};
}

// fd_ is cleared before _close so that a second Close, or the destructor, cannot close the
// descriptor again, even when this close fails.
Error OutFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (_close(fd) != 0) return errors::PathError("close", path_, errno);
  return {};
}

InFile::~InFile() { Close(); }

Error InFile::Open(const std::string& path) {
  path_ = path;
  // The share modes let other processes read, write, rename or delete the file while it is open
  // here.
  HANDLE h = CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::PathError("open", path, GetLastError());
  auto fd = adopt(win32::Handle(h), path, _O_RDONLY);
  if (!fd) return fd.error();
  fd_ = *fd;
  return {};
}

errors::Result<size_t> InFile::Read(char* buf, size_t size) {
  DWORD n = 0;
  if (!ReadFile(handleOf(fd_), buf, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &n, nullptr)) {
    DWORD e = GetLastError();
    // End of file and a broken pipe come back as 0 bytes, the same result a clean end of input
    // gives.
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(win32::PathError("read", path_, e));
  }
  return static_cast<size_t>(n);
}

void InFile::Close() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

Error CreateExclusive(const std::string& path, std::string_view data, uint32_t mode) {
  auto h = osutil::OpenForWrite(path, mode, CREATE_NEW);
  if (!h) return h.error();
  auto fd = adopt(std::move(*h), path, _O_WRONLY);
  if (!fd) return fd.error();
  Error err = writeAll(*fd, path, data);
  // The close is always attempted. Its error is reported only when the write succeeded.
  if (_close(*fd) != 0 && !err) err = errors::PathError("close", path, errno);
  return err;
}

Error Chmod(const std::string& path, uint32_t mode) { return osutil::Chmod(path, mode); }

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

LocalTime Local(int64_t epoch) {
  time_t t = static_cast<time_t>(epoch);
  struct tm tm {};
  localtime_s(&tm, &t);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Takes days off the day of the month and lets mktime normalise the result. For example, day 3
// minus 7 gives -4, which mktime carries into the previous month. tm_isdst = -1 makes mktime
// choose daylight saving for the new date, so the local time of day stays the same across a
// change.
int64_t DaysBefore(int64_t epoch, int days) {
  time_t t = static_cast<time_t>(epoch);
  struct tm tm {};
  localtime_s(&tm, &t);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace zun::dbbackup::platform
