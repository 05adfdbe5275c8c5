// Atomic writes and the privileged routines on Windows. Nothing is ever
// elevated here: a step that needs administrator rights works only in a run
// started from an Administrator terminal, and the fallbacks are one plain
// retry (for a file another program held open a moment) or a fixed error
// that says so.
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "access_windows.h"
#include "info_windows.h"
#include "pathutil/pathutil.h"
#include "privileged.h"
#include "privileged_windows.h"
#include "security_windows.h"

namespace zun::osutil {

// Defined here and declared in privileged_windows.h; an empty function object is skipped, so
// outside tests the retry follows the first failure directly.
std::function<void()> testHookBeforeRetry;

namespace {

// These only build an error carrying kElevationHint; nothing is retried or elevated in them, and
// callers wrap them with the path.
Error ensureDirPrivileged() { return errors::New("directory not writable; " + std::string(kElevationHint)); }
Error readFilePrivilegedFallback() { return errors::New("file not readable; " + std::string(kElevationHint)); }

// Mixes the performance counter, the process id and a per-process counter into twelve base-36
// characters, so names from one process differ even within one counter tick; a collision is still
// possible and atomicWrite handles it by opening with CREATE_NEW and trying another name.
std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t v = static_cast<uint64_t>(now.QuadPart) * 6364136223846793005ULL +
               (static_cast<uint64_t>(GetCurrentProcessId()) << 20) + ++counter;
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  // Each round takes the lowest base-36 digit, then remixes v with wrapping 64-bit arithmetic so
  // later digits depend on all of its bits, not only on successive quotients.
  for (int i = 0; i < 12; ++i) {
    s += digits[v % 36];
    v = v / 36 + (v << 7) * 2862933555777941757ULL;
  }
  return s;
}

// The file a write lands in: a symbolic link is followed to its target
// (which may not exist yet), so the link itself stays a link.
Result<std::string> writeTarget(const std::string& path) {
  std::string cur = path;
  // A chain longer than 40 links, a loop included, ends in ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    auto h = openForInfo(cur, false, "lstat");
    if (!h) {
      // A missing file at any hop is the file to create, so writing through a dangling link
      // creates its target.
      if (errors::IsNotExist(h.error())) return cur;
      return Fail(h.error());
    }
    auto info = infoOf(h->Get(), cur, "lstat");
    if (!info) return Fail(info.error());
    if (!info->isSymlink) return cur;
    auto target = readReparseTarget(h->Get(), cur);
    if (!target) return Fail(target.error());
    // A relative target is taken from the folder that holds the link: C:\w\a.txt pointing to
    // b\c.txt gives C:\w\b\c.txt.
    cur = pathutil::IsAbs(*target) ? *target : pathutil::Join({pathutil::Dir(cur), *target});
  }
  return Fail(errors::PathError("open", path, ELOOP));
}

// exists: a regular file stands at the target; privateAcl: its list is protected from inheritance.
struct Replaced {
  bool exists = false;
  bool privateAcl = false;
};

// Whether the file's own access list is protected from its folder's.
bool hasProtectedAcl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(win32::WidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    // A list that cannot be read counts as not protected, so a rewrite then keeps the caller's
    // mode.
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // buildDescriptor sets this flag on every private list, so it marks a file written privately
  // before.
  bool prot = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
  LocalFree(sd);
  return prot;
}

Result<Replaced> examineTarget(const std::string& target) {
  auto info = Stat(target);
  if (!info) {
    // A missing target is not an error: Replaced{} means a fresh file with the caller's mode.
    if (errors::IsNotExist(info.error())) return Replaced{};
    return Fail(info.error());
  }
  if (info->isDir) return Fail(errors::PathError("open", target, EISDIR));
  // A non-regular target is of the wrong kind, which fallbackMayMend never retries.
  if (!info->isRegular) return Fail(rootstep::NotRegular(target));
  return Replaced{true, hasProtectedAcl(target)};
}

// Removes ".zun-tmp-*" files in the folder older than an hour: left by a
// run killed before its rename.
void removeStaleTemporaries(const std::string& dir) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(win32::WidePath(pathutil::Join({dir, ".zun-tmp-*"})).c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, 0);
  // No match or an unreadable folder: nothing is cleaned and no error is reported.
  if (h == INVALID_HANDLE_VALUE) return;
  FILETIME nowFt;
  GetSystemTimeAsFileTime(&nowFt);
  // FILETIME counts 100-nanosecond ticks, hence an hour is 3600 × 10^7 of them below.
  uint64_t now = (static_cast<uint64_t>(nowFt.dwHighDateTime) << 32) | nowFt.dwLowDateTime;
  const uint64_t hour = 3600ULL * 10000000ULL;
  do {
    // Only plain files with the prefix are deleted; folders and links are left alone.
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    uint64_t t = (static_cast<uint64_t>(fd.ftLastWriteTime.dwHighDateTime) << 32) | fd.ftLastWriteTime.dwLowDateTime;
    // A temporary written at 10:00 goes on a run after 11:00; a younger one may belong to a write
    // still under way and stays. Deletion failures are ignored.
    if (t + hour < now) DeleteFileW(win32::WidePath(pathutil::Join({dir, win32::Narrow(fd.cFileName)})).c_str());
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

}  // namespace

// The temporary sits in the target's own folder, so the final MoveFileExW renames within one
// volume and readers see either the old content or the new, never a part.
Error atomicWrite(const std::string& path, std::string_view data, const WriteSpec& spec) {
  auto target = writeTarget(path);
  if (!target) return target.error();
  std::string dir = pathutil::Dir(*target);
  if (auto err = EnsureDir(dir)) return err;
  auto old = examineTarget(*target);
  if (!old) return old.error();
  // A rewrite keeps the file private when it was, unless the caller fixes
  // the mode.
  uint32_t mode = spec.mode;
  // For example 0644 over a protected file becomes 0600, dropping the group and other bits.
  if (old->exists && !spec.fixedMode && old->privateAcl) mode &= 0700;

  std::string tmp;
  // Starts as an error so the variable is set before the loop, which always replaces it at least
  // once.
  Result<win32::Handle> file = Fail(errors::New("no temporary file"));
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = pathutil::Join({dir, ".zun-tmp-" + randomSuffix()});
    // Owner-write is added so the temporary can be filled even for a read-only result; the
    // read-only attribute comes after closing. CREATE_NEW never opens another run's temporary.
    file = OpenForWrite(tmp, mode | 0200, CREATE_NEW);
    // Only a name collision tries another name, up to 100; any other open error ends the loop.
    if (file || !errors::IsErrno(file.error(), EEXIST)) break;
  }
  if (!file) return file.error();
  // Every failure after the temporary exists passes through here, so none is left behind and the
  // target stays untouched.
  auto fail = [&](Error err) {
    file->Close();
    DeleteFileW(win32::WidePath(tmp).c_str());
    return err;
  };
  size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a DWORD count, so pieces are at most 1 GiB; a short write advances off by n
    // and the loop writes the rest.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(file->Get(), data.data() + off, chunk, &n, nullptr)) {
      return fail(win32::PathError("write", tmp, GetLastError()));
    }
    off += n;
  }
  // Flushed before the rename so a crash cannot leave the target naming content not yet on disk.
  if (!FlushFileBuffers(file->Get())) return fail(win32::PathError("sync", tmp, GetLastError()));
  file->Close();
  if (!(mode & 0200)) SetFileAttributesW(win32::WidePath(tmp).c_str(), FILE_ATTRIBUTE_READONLY);
  if (!MoveFileExW(win32::WidePath(tmp).c_str(), win32::WidePath(*target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    // DeleteFileW refuses a read-only file, so the attribute is cleared before fail deletes the
    // temporary.
    SetFileAttributesW(win32::WidePath(tmp).c_str(), FILE_ATTRIBUTE_NORMAL);
    return fail(win32::LinkError("rename", tmp, *target, e));
  }
  // Cleanup runs only after success and never turns a finished write into an error.
  removeStaleTemporaries(dir);
  return {};
}

// Anything but a target of the wrong kind may be a file another program
// held open a moment: one plain retry.
bool fallbackMayMend(const Error& err) { return !rootstep::IsWrongKind(err); }

Error writeFilePrivilegedFallback(const std::string& path, std::string_view data, const WriteSpec& spec) {
  if (testHookBeforeRetry) testHookBeforeRetry();
  // A second failure's own error is replaced by the fixed message with the elevation hint.
  if (atomicWrite(path, data, spec)) return errors::New("file not writable; " + std::string(kElevationHint));
  return {};
}

namespace {

Error removeFilePrivilegedFallback(const std::string& path) {
  if (Remove(path)) return errors::New("file not removable; " + std::string(kElevationHint));
  return {};
}

}  // namespace

Error EnsureDir(const std::string& dir) {
  // An existing folder returns at once, without MkdirAll.
  if (auto info = Stat(dir); info && info->isDir) return {};
  Error err = MkdirAll(dir, 0755);
  if (!err) return {};
  // Something else where a folder must be (a file, a link to nothing): no
  // administrator changes that.
  if (errors::IsErrno(err, ENOTDIR) || errors::IsErrno(err, EEXIST)) return err;
  // Other failures, such as a denied access, get the elevation hint, wrapped with %w after the
  // folder's name.
  return Errorf("cannot create directory %s: %w", dir, ensureDirPrivileged());
}

Result<std::string> ReadFilePrivileged(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return data;
  // Only a denied read gets the hint; a missing file and other errors return unchanged, so
  // IsNotExist still holds.
  if (!errors::IsPermission(data.error())) return data;
  return Fail(Errorf("cannot read %s: %w (%s)", path, readFilePrivilegedFallback(), kElevationHint));
}

Error RemoveFilePrivileged(const std::string& path) {
  // A path already gone counts as removed; other Lstat errors fall through to Remove, which
  // reports them.
  if (auto info = Lstat(path); !info && errors::IsNotExist(info.error())) return {};
  if (!Remove(path)) return {};
  if (testHookBeforeRetry) testHookBeforeRetry();
  if (auto err = removeFilePrivilegedFallback(path)) {
    return Errorf("cannot remove %s: %w (%s)", path, err, kElevationHint);
  }
  return {};
}

// Collects what each tree removal left behind; sorting by path gives an order that does not depend
// on the order of paths.
TreeRemoval RemoveTreesPrivileged(const std::vector<std::string>& paths) {
  TreeRemoval out;
  for (const auto& p : paths) {
    auto left = RemoveTree(p);
    out.left.insert(out.left.end(), left.begin(), left.end());
  }
  std::sort(out.left.begin(), out.left.end(), [](const Leftover& a, const Leftover& b) { return a.path < b.path; });
  return out;
}

// No owner is reported here, while the ownership changes below succeed without doing anything, so
// callers need no separate Windows branch.
Result<Owner> FileOwner(const std::string&) {
  return Fail(errors::New("file ownership is not available on Windows"));
}

Error Chown(const std::string&, uint32_t, uint32_t) { return {}; }
Error ClaimOwnership(const std::string&) { return {}; }
Error EnsureOwnedBy(const std::string&, const std::string&) { return {}; }

Error SecureWorkspaceRoot(const std::string& root) {
  PSECURITY_DESCRIPTOR current = nullptr;
  if (GetNamedSecurityInfoW(win32::Wide(root).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &current) == ERROR_SUCCESS) {
    // When WorkspaceRootListStays accepts the current list, nothing is written; an unreadable list
    // falls through to setting a new one.
    bool stays = WorkspaceRootListStays(current);
    LocalFree(current);
    if (stays) return {};
  }
  auto sd = WorkspaceRootDescriptor();
  if (!sd) return Errorf("cannot restrict access to %s: %w", root, sd.error());
  std::wstring wroot = win32::WidePath(root);
  // The protected flag keeps the parent's entries off the root, and the folder form of the list
  // passes its grants to everything beneath.
  DWORD rc = SetNamedSecurityInfoW(wroot.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   (*sd)->Dacl(), nullptr);
  if (rc != ERROR_SUCCESS) return Errorf("cannot restrict access to %s: %w", root, win32::FromCode(rc));
  return {};
}

}  // namespace zun::osutil
