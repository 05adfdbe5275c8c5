// Open files and single-step folder calls on Windows. A File holds a C
// runtime descriptor over a handle opened without inheritance.
#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "file.h"
#include "info_windows.h"
#include "rootstep/rootstep.h"
#include "security_windows.h"

namespace zun::osutil {
namespace {

// Returns the system handle behind a C runtime descriptor. The descriptor still owns it, so
// callers must not close it.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Hands the handle to a descriptor, which then owns it.
Result<int> adopt(win32::Handle h, const std::string& path, int flags) {
  // _O_BINARY turns off text-mode translation and _O_NOINHERIT keeps the descriptor from child
  // processes. h gives up the handle only after the descriptor has taken it, so on failure h still
  // holds it.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.Get()), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return Fail(errors::PathError("open", path, errno));
  h.Release();
  return fd;
}

}  // namespace

File::~File() {
  if (fd_ >= 0) _close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path) {
  // The share flags let others read, write, rename or delete the file while it is open.
  // OPEN_EXISTING never creates a file, and a link at the path is followed.
  HANDLE h = CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::PathError("open", path, GetLastError()));
  auto fd = adopt(win32::Handle(h), path, _O_RDONLY);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

Result<File> File::OpenRegular(const std::string& path) {
  // Looked at before opening: opening a device can itself act on it.
  if (auto info = osutil::Stat(path); info && !info->isRegular) {
    return Fail(rootstep::NotRegular(path, "read", info->isDir));
  }
  HANDLE h = CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::PathError("open", path, GetLastError()));
  win32::Handle owned(h);
  // Checked again on the open handle, because the path may name another file by now. GetFileType
  // turns away pipes and character devices, which are not disk files.
  auto info = infoOf(h, path, "read");
  if (!info) return Fail(info.error());
  if (!info->isRegular || GetFileType(h) != FILE_TYPE_DISK) {
    return Fail(rootstep::NotRegular(path, "read", info->isDir));
  }
  auto fd = adopt(std::move(owned), path, _O_RDONLY);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

Result<File> File::Create(const std::string& path, uint32_t mode) {
  // CREATE_ALWAYS makes the file, or truncates an existing one.
  auto h = OpenForWrite(path, mode, CREATE_ALWAYS);
  if (!h) return Fail(h.error());
  auto fd = adopt(std::move(*h), path, _O_WRONLY);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

Result<File> File::CreateNew(const std::string& path, uint32_t mode) {
  // CREATE_NEW fails when anything already has the name.
  auto h = OpenForWrite(path, mode, CREATE_NEW);
  if (!h) return Fail(h.error());
  auto fd = adopt(std::move(*h), path, _O_WRONLY);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

// A new file's mode counts as it does for Create: the file-creation mask
// has no counterpart here.
Result<File> File::CreateMasked(const std::string& path, uint32_t mode) { return Create(path, mode); }

Result<File> File::Reopen() const {
  // ReOpenFile opens the file behind this handle, not its path. The new handle starts with a
  // position of its own at the beginning.
  HANDLE h = ReOpenFile(handleOf(fd_), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::PathError("open", path_, GetLastError()));
  auto fd = adopt(win32::Handle(h), path_, _O_RDONLY);
  if (!fd) return Fail(fd.error());
  return File(*fd, path_);
}

Error File::Sync() {
  if (!FlushFileBuffers(handleOf(fd_))) return win32::PathError("sync", path_, GetLastError());
  return {};
}

Result<size_t> File::Read(char* buf, size_t n) {
  DWORD got = 0;
  // ReadFile takes a DWORD count, so one call reads at most 1 GiB (1 << 30). Asking for 3 GiB
  // returns no more than 1 GiB, and callers loop. A broken pipe counts as the end and returns 0.
  if (!::ReadFile(handleOf(fd_), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(win32::PathError("read", path_, e));
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::ReadAt(char* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    // The 64-bit offset is split over two DWORDs: at = 0x100000010 gives OffsetHigh 1 and Offset
    // 0x10.
    OVERLAPPED ov{};
    uint64_t at = offset + done;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(handleOf(fd_), buf + done, static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30)), &got, &ov)) {
      DWORD e = GetLastError();
      // Reading at or past the end fails with ERROR_HANDLE_EOF. That ends the loop with what was
      // read so far.
      if (e == ERROR_HANDLE_EOF) break;
      return Fail(win32::PathError("read", path_, e));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Error File::Write(std::string_view data) {
  size_t off = 0;
  // Each write is capped at 1 GiB to fit the DWORD count, and a short write carries on from off.
  while (off < data.size()) {
    DWORD n = 0;
    if (!::WriteFile(handleOf(fd_), data.data() + off, static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30)),
                   &n, nullptr)) {
      return win32::PathError("write", path_, GetLastError());
    }
    off += n;
  }
  return {};
}

// Taken through the handle, so it describes the open file even if the path has changed since.
Result<FileInfo> File::Stat() const { return infoOf(handleOf(fd_), path_, "stat"); }

// Windows files have no unix owner.
Error File::Chown(uint32_t, uint32_t) { return {}; }

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (_close(fd) != 0) return errors::PathError("close", path_, errno);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  // MOVEFILE_REPLACE_EXISTING lets the move replace a file already at to. Without
  // MOVEFILE_COPY_ALLOWED, a move to another volume fails rather than copying.
  if (!MoveFileExW(win32::WidePath(from).c_str(), win32::WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return win32::LinkError("rename", from, to, GetLastError());
  }
  return {};
}

bool IsCrossDevice(const Error& err) { return errors::IsErrno(err, EXDEV); }

Error RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name.
  if (!MoveFileExW(win32::WidePath(from).c_str(), win32::WidePath(to).c_str(), 0)) {
    return win32::LinkError("rename", from, to, GetLastError());
  }
  return {};
}

// "notes." and "notes " give false, because the API would open "notes". "notes" and "no.tes" give
// true.
bool NameOpensAsItself(std::string_view name) { return !name.ends_with('.') && !name.ends_with(' '); }

Error Mkdir(const std::string& path, uint32_t) {
  // The mode is ignored. The folder gets the default access list, which it inherits from its
  // parent.
  if (!CreateDirectoryW(win32::WidePath(path).c_str(), nullptr)) return win32::PathError("mkdir", path, GetLastError());
  return {};
}

Result<std::string> MkdirTemp(const std::string& dir, const std::string& prefix) {
  // The private descriptor is applied at creation, so the folder never exists with a wider access
  // list.
  auto sd = PrivateFolderDescriptor();
  if (!sd) return Fail(Errorf("mkdirtemp %s: %w", dir, sd.error()));
  SECURITY_ATTRIBUTES sa = (*sd)->Attributes();
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // An empty dir means the current folder: prefix "t" gives ".\t" followed by eight random
  // characters.
  std::string base = (dir.empty() ? std::string(".") : dir) + "\\" + prefix;
  // A name taken meanwhile is tried again with fresh random letters.
  for (int attempt = 0;; ++attempt) {
    unsigned char bytes[8];
    NTSTATUS rc = BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (rc != 0) return Fail(Errorf("mkdirtemp %s: no random source (status 0x%x)", base, static_cast<unsigned>(rc)));
    std::string path = base;
    // Each random byte picks one of 36 characters by b % 36: byte 200 gives index 20, which is
    // 'k'.
    for (unsigned char b : bytes) path += digits[b % 36];
    if (CreateDirectoryW(win32::WidePath(path).c_str(), &sa)) return path;
    DWORD e = GetLastError();
    // Only a taken name is tried again, at most 101 times in all (attempts 0 to 100). Any other
    // error ends the call at once.
    if (e != ERROR_ALREADY_EXISTS || attempt >= 100) return Fail(win32::PathError("mkdirtemp", path, e));
  }
}

Error Chmod(const std::string& path, uint32_t mode) {
  std::wstring wpath = win32::WidePath(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win32::PathError("chmod", path, GetLastError());
  // The owner-write bit decides read-only or not; a file kept from group
  // and others gets the private access list.
  DWORD want = (mode & 0200) ? attrs & ~FILE_ATTRIBUTE_READONLY : attrs | FILE_ATTRIBUTE_READONLY;
  if (want != attrs && !SetFileAttributesW(wpath.c_str(), want)) {
    return win32::PathError("chmod", path, GetLastError());
  }
  // Folders keep their access list; only a file gets the private one.
  if (IsPrivateMode(mode) && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    auto sd = PrivateFileDescriptor();
    if (!sd) return Errorf("chmod %s: %w", path, sd.error());
    // PROTECTED_DACL_SECURITY_INFORMATION stops entries inherited from the parent folder from
    // applying, so only the private list counts.
    DWORD rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, (*sd)->Dacl(), nullptr);
    if (rc != ERROR_SUCCESS) return win32::PathError("chmod", path, rc);
  }
  return {};
}

Result<std::string> Readlink(const std::string& path) {
  auto h = openForInfo(path, false, "readlink");
  if (!h) return Fail(h.error());
  return readReparseTarget(h->Get(), path);
}

Result<std::string> RealPath(const std::string& path) {
  auto h = openForInfo(path, true, "realpath");
  if (!h) return Fail(h.error());
  // GetFinalPathNameByHandleW returns the length without the terminator when the buffer is big
  // enough, and otherwise the size needed including it. A 300-character path in a 260-character
  // buffer gives 301; the buffer grows to 301, and the retry returns 300.
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetFinalPathNameByHandleW(h->Get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Fail(win32::PathError("realpath", path, GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::string out = win32::Narrow(buf);
  // The system answers in its long form: \\?\C:\x or \\?\UNC\server\share.
  if (out.starts_with("\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (out.starts_with("\\\\?\\")) return out.substr(4);
  return out;
}

}  // namespace zun::osutil
