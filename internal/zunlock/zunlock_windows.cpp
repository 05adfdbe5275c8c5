// The workspace lock on Windows: one byte at offset 0 of ZUN_HOME\.zun.lock,
// taken exclusively without waiting. kernel32.dll and its two functions are
// looked up at the first lock, never at start-up.
#include <io.h>
#include <fcntl.h>

#include <map>
#include <mutex>
#include <string>

#include "lock_windows.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "win32/win32.h"
#include "zunlock.h"

namespace zun::zunlock {

const Error ErrLockHeld = errors::New("another zun command is already running");

namespace {

constexpr DWORD lockfileFailImmediately = 1;  // LOCKFILE_FAIL_IMMEDIATELY
constexpr DWORD lockfileExclusiveLock = 2;    // LOCKFILE_EXCLUSIVE_LOCK

using LockFileExFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED);
using UnlockFileExFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, LPOVERLAPPED);

HMODULE modkernel32() {
  static HMODULE mod = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return mod;
}

// A function of kernel32.dll by name, looked up once.
Result<FARPROC> findProc(const char* name) {
  static std::mutex mu;
  static std::map<std::string, FARPROC> found;
  std::lock_guard<std::mutex> guard(mu);
  if (auto it = found.find(name); it != found.end()) return it->second;
  HMODULE mod = modkernel32();
  FARPROC proc = mod ? GetProcAddress(mod, name) : nullptr;
  if (!proc) {
    return Fail(Errorf("failed to find %s procedure in kernel32.dll: %w", name, win32::FromCode(GetLastError())));
  }
  found[name] = proc;
  return proc;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The lock file, never inherited by the programs a command starts.
HANDLE openLockFile(const std::string& path, bool write, bool create) {
  return CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

namespace {

// 0 when the byte was taken, else the system's error code; a failed lookup
// of the function is an error of its own.
Result<DWORD> tryLock(HANDLE file, const char* procName) {
  auto proc = findProc(procName);
  if (!proc) return Fail(proc.error());
  OVERLAPPED ov{};
  auto lock = reinterpret_cast<LockFileExFn>(reinterpret_cast<void*>(*proc));
  if (!lock(file, lockfileExclusiveLock | lockfileFailImmediately, 0, 1, 0, &ov)) return GetLastError();
  return DWORD{0};
}

}  // namespace

Error lockFileWith(HANDLE file, const char* procName) {
  auto code = tryLock(file, procName);
  if (!code) return code.error();
  if (*code != 0) return win32::FromCode(*code);
  return {};
}

Error lockFile(HANDLE file) { return lockFileWith(file, "LockFileEx"); }

Error unlockFile(HANDLE file) {
  auto proc = findProc("UnlockFileEx");
  if (!proc) return proc.error();
  OVERLAPPED ov{};
  auto unlock = reinterpret_cast<UnlockFileExFn>(reinterpret_cast<void*>(*proc));
  if (!unlock(file, 0, 1, 0, &ov)) return win32::FromCode(GetLastError());
  return {};
}

void Handle::Release() {
  if (fd_ < 0) return;
  unlockFile(handleOf(fd_));
  _close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<Handle>> Acquire(const std::string& root) {
  if (root.empty()) return std::unique_ptr<Handle>();
  if (auto info = osutil::Stat(root); !info) {
    if (errors::IsNotExist(info.error())) return std::unique_ptr<Handle>();
    // Anything but "missing" must not quietly run without the lock.
    return Fail(Errorf("cannot examine workspace %s: %w", root, info.error()));
  }
  std::string path = pathutil::Join({root, ".zun.lock"});
  HANDLE h = openLockFile(path, true, true);
  DWORD openErr = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  // The byte lock needs no write access: a file this account may only
  // read will do.
  if (h == INVALID_HANDLE_VALUE && errors::IsPermissionErrno(win32::ErrnoOf(openErr))) {
    h = openLockFile(path, false, false);
    if (h == INVALID_HANDLE_VALUE) openErr = GetLastError();
    if (h == INVALID_HANDLE_VALUE && errors::IsPermissionErrno(win32::ErrnoOf(openErr))) {
      h = openLockFile(path, true, true);
      if (h == INVALID_HANDLE_VALUE) openErr = GetLastError();
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(Errorf("cannot open lock file %s: %w", path, win32::PathError("open", path, openErr)));
  }
  win32::Handle file(h);
  auto code = tryLock(h, "LockFileEx");
  if (!code) return Fail(Errorf("could not lock %s: %w", path, code.error()));
  if (*code != 0) {
    // Only a byte another process really holds is "busy"; any other
    // failure is its own error, or a missed refresh could pass as a skip.
    if (*code == ERROR_LOCK_VIOLATION) {
      return Fail(Errorf("%w (could not lock %s): %w", ErrLockHeld, path, win32::FromCode(*code)));
    }
    return Fail(Errorf("could not lock %s: %w", path, win32::FromCode(*code)));
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_NOINHERIT);
  if (fd < 0) {
    unlockFile(h);
    return Fail(Errorf("could not lock %s: %w", path, errors::FromErrno(errno)));
  }
  file.Release();
  return std::make_unique<Handle>(fd);
}

bool HeldByAncestor(const std::string&) { return true; }

}  // namespace zun::zunlock
