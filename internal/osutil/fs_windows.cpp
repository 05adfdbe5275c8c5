// Plain file-system, user and terminal calls on Windows: the wide API,
// UTF-8 paths inside.
#include <windows.h>

#include <io.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "info_windows.h"
#include "pathutil/pathutil.h"
#include "security_windows.h"

namespace zun::osutil {
namespace {

// 100-nanosecond steps since 1601-01-01.
uint64_t fileTimeSteps(FILETIME ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// Steps are divided by 10^7 into seconds, and the 11644473600 seconds from 1601 to 1970 are
// subtracted; for example, 116444736000000000 steps give 0.
int64_t unixSeconds(FILETIME ft) { return static_cast<int64_t>(fileTimeSteps(ft) / 10000000ULL) - 11644473600LL; }

// Junctions (mount points) are treated as links just like symbolic links.
bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

// The layout of a reparse point's data for symbolic links and junctions,
// as FSCTL_GET_REPARSE_POINT returns it.
struct ReparseHeader {
  // The tag decides the layout: symbolic links have a flags word after this header and junctions
  // do not.
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  // Offsets and lengths are in bytes, counted from the start of the name buffer that follows the
  // header.
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
};

}  // namespace

Result<FileInfo> infoOf(HANDLE h, const std::string& path, const char* op) {
  FileInfo fi;
  // A character device such as the console is reported with mode 0666 and no other facts.
  if (GetFileType(h) == FILE_TYPE_CHAR) {
    fi.isCharDevice = true;
    fi.mode = 0666;
    return fi;
  }
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(h, &bh)) return Fail(win32::PathError(op, path, GetLastError()));
  // The read-only attribute maps to unix modes: folders 0555 or 0777, files 0444 or 0666.
  bool readOnly = bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // Only link tags mark a link; other reparse points, or a failed tag query, count as ordinary
    // files or folders.
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && isLinkTag(tag.ReparseTag)) {
      fi.isSymlink = true;
    }
  }
  fi.isDir = !fi.isSymlink && (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  fi.isRegular = !fi.isSymlink && !fi.isDir;
  fi.mode = fi.isDir ? (readOnly ? 0555 : 0777) : (readOnly ? 0444 : 0666);
  fi.size = static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
  fi.mtime = unixSeconds(bh.ftLastWriteTime);
  // The leftover steps times 100 are nanoseconds; for example, 1234567 steps give 123456700.
  fi.mtimeNanos = static_cast<int64_t>(fileTimeSteps(bh.ftLastWriteTime) % 10000000ULL * 100);
  fi.nlink = bh.nNumberOfLinks;
  // The volume's serial number tells file systems apart as st_dev does.
  fi.dev = bh.dwVolumeSerialNumber;
  return fi;
}

Result<win32::Handle> openForInfo(const std::string& path, bool follow, const char* op) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened at all; FILE_FLAG_OPEN_REPARSE_POINT opens
  // a link itself instead of its target, for Lstat.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(win32::WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::PathError(op, path, GetLastError()));
  return win32::Handle(h);
}

Result<std::string> readReparseTarget(HANDLE h, const std::string& path) {
  // The maximum reparse data size means any link's data fits in one call.
  std::string buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, '\0');
  DWORD got = 0;
  if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                       nullptr)) {
    DWORD e = GetLastError();
    // A path that is not a reparse point gets EINVAL, as readlink gives on unix.
    if (e == ERROR_NOT_A_REPARSE_POINT) return Fail(errors::PathError("readlink", path, EINVAL));
    return Fail(win32::PathError("readlink", path, e));
  }
  const auto* hdr = reinterpret_cast<const ReparseHeader*>(buf.data());
  if (!isLinkTag(hdr->tag)) return Fail(errors::PathError("readlink", path, EINVAL));
  // Symbolic links carry a flags word before their names, junctions not.
  size_t names = sizeof(ReparseHeader) + (hdr->tag == IO_REPARSE_TAG_SYMLINK ? sizeof(DWORD) : 0);
  auto name = [&](WORD offset, WORD length) {
    const auto* p = reinterpret_cast<const wchar_t*>(buf.data() + names + offset);
    // length is in bytes, so it is divided by the size of wchar_t to count characters.
    return std::wstring(p, length / sizeof(wchar_t));
  };
  std::wstring target = name(hdr->printOffset, hdr->printLength);
  if (target.empty()) {
    target = name(hdr->substituteOffset, hdr->substituteLength);
    if (target.starts_with(L"\\??\\")) target = target.substr(4);
  }
  return win32::Narrow(target);
}

Result<FileInfo> Stat(const std::string& path) {
  auto h = openForInfo(path, true, "stat");
  if (!h) return Fail(h.error());
  return infoOf(h->Get(), path, "stat");
}

Result<FileInfo> Lstat(const std::string& path) {
  auto h = openForInfo(path, false, "lstat");
  if (!h) return Fail(h.error());
  return infoOf(h->Get(), path, "lstat");
}

Result<std::string> ReadFile(const std::string& path) {
  std::wstring wpath = win32::WidePath(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  // A plain folder is refused with EISDIR before any open is tried.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Fail(errors::PathError("read", path, EISDIR));
  }
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::PathError("open", path, GetLastError()));
  // file closes h on every return below, while h itself is used for the reads.
  win32::Handle file(h);
  std::string data;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      // End of file and a broken pipe both end the data rather than fail the read.
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) break;
      return Fail(win32::PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  WIN32_FIND_DATAW fd{};
  std::wstring pattern = win32::WidePath(pathutil::Join({path, "*"}));
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::PathError("open", path, GetLastError()));
  std::vector<DirEntry> out;
  do {
    std::string name = win32::Narrow(fd.cFileName);
    // The "." and ".." entries are skipped.
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    bool reparse = fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    // For a reparse point, dwReserved0 holds its tag.
    e.isSymlink = reparse && isLinkTag(fd.dwReserved0);
    e.isDir = !e.isSymlink && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    e.isRegular = !e.isSymlink && !e.isDir;
    out.push_back(std::move(e));
  } while (FindNextFileW(h, &fd));
  // The loop ends when FindNextFileW fails, and only ERROR_NO_MORE_FILES is a normal end; the
  // error is read before FindClose can replace it.
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return Fail(win32::PathError("readdirent", path, e));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error MkdirAll(const std::string& path, uint32_t mode) {
  // An existing folder is success and an existing non-folder is ENOTDIR.
  if (auto info = Stat(path)) {
    if (info->isDir) return {};
    return errors::PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = pathutil::Dir(path);
  // Recursion stops at a path that is its own parent, at ".", or at a volume root; for example,
  // "C:\a\b" first makes "C:\a", whose parent "C:\" already exists.
  bool isRoot = parent == path || parent == "." || pathutil::windows::VolumeName(path) + "\\" == path;
  if (!isRoot) {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (!CreateDirectoryW(win32::WidePath(path).c_str(), nullptr)) {
    DWORD e = GetLastError();
    // A failed create still succeeds if the folder exists by now, for example when it was made
    // meanwhile.
    if (auto info = Stat(path); info && info->isDir) return {};
    return win32::PathError("mkdir", path, e);
  }
  return {};
}

namespace {

bool clearReadOnly(const std::wstring& wpath) {
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  // True only when the attribute was set and has now been cleared.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
         SetFileAttributesW(wpath.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
}

// Removes a file, a link (never what it points to) or an empty folder. A
// read-only file goes too: what may be removed is the folder's to say, as
// on unix.
DWORD removeEntry(const std::string& path) {
  std::wstring wpath = win32::WidePath(path);
  // DeleteFileW is tried first, then RemoveDirectoryW; the attributes then decide which error is
  // reported: the folder's error for a folder, otherwise DeleteFileW's.
  if (DeleteFileW(wpath.c_str())) return 0;
  DWORD e = GetLastError();
  if (RemoveDirectoryW(wpath.c_str())) return 0;
  DWORD e1 = GetLastError();
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  // GetLastError here reports why the attributes could not be read, for example that the path is
  // gone.
  if (attrs == INVALID_FILE_ATTRIBUTES) return GetLastError();
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return e1;
  if (clearReadOnly(wpath)) {
    if (DeleteFileW(wpath.c_str())) return 0;
    e = GetLastError();
    // The original attributes come back when the second delete also fails.
    SetFileAttributesW(wpath.c_str(), attrs);
  }
  return e;
}

bool absent(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

}  // namespace

Error Remove(const std::string& path) {
  if (DWORD e = removeEntry(path)) return win32::PathError("remove", path, e);
  return {};
}

std::vector<Leftover> RemoveTree(const std::string& path) {
  std::vector<Leftover> left;
  auto top = Lstat(path);
  if (!top) {
    // A missing path is nothing left over.
    if (!errors::IsNotExist(top.error())) left.push_back({path, top.error()});
    return left;
  }
  if (!top->isDir) {
    // A file or link at the top is removed as one entry; one that is already gone counts as
    // removed.
    if (DWORD e = removeEntry(path); e && !absent(e)) left.push_back({path, win32::PathError("unlinkat", path, e)});
    return left;
  }
  // Folders are emptied depth first without recursion; a link inside is
  // removed as an entry, never followed. A folder mounted inside (a junction
  // or a volume mount point, both reparse points) counts as such a link: what
  // it shows is never entered.
  struct Frame {
    std::string path;
    std::vector<DirEntry> entries;
    // next is the index of the next entry to handle; leftBefore is the size of left when this
    // folder was entered.
    size_t next = 0;
    size_t leftBefore = 0;
  };
  std::vector<Frame> stack;
  auto push = [&](const std::string& dir) {
    auto entries = ReadDir(dir);
    if (!entries) {
      // An unreadable folder is still removed if possible; if that also fails, the listing error
      // is what gets recorded.
      if (DWORD e = removeEntry(dir); e && !absent(e)) left.push_back({dir, entries.error()});
      return;
    }
    stack.push_back({dir, std::move(*entries), 0, left.size()});
  };
  push(path);
  while (!stack.empty()) {
    // cur is not used after push, because push_back may move the frames.
    Frame& cur = stack.back();
    if (cur.next == cur.entries.size()) {
      // The frame is moved out before pop_back destroys it.
      Frame done = std::move(cur);
      stack.pop_back();
      if (DWORD e = removeEntry(done.path); e && !absent(e)) {
        // Not empty: what stays inside is already recorded.
        if (left.size() == done.leftBefore) left.push_back({done.path, win32::PathError("unlinkat", done.path, e)});
      }
      continue;
    }
    const DirEntry& entry = cur.entries[cur.next++];
    std::string child = cur.path + "\\" + entry.name;
    // ReadDir marks links as not folders, so a link is removed by removeEntry and never entered.
    if (entry.isDir) {
      push(child);
      continue;
    }
    if (DWORD e = removeEntry(child); e && !absent(e)) left.push_back({child, win32::PathError("unlinkat", child, e)});
  }
  return left;
}

Error Symlink(const std::string& target, const std::string& link) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // The target is resolved against the link's folder only to learn whether it is a folder; the
  // link stores target as given.
  std::string resolved = pathutil::IsAbs(target) ? target : pathutil::Join({pathutil::Dir(link), target});
  // Only an existing folder target gets the directory flag; a missing target makes a file link.
  if (auto info = Stat(resolved); info && info->isDir) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(win32::WidePath(link).c_str(), win32::Wide(target).c_str(), flags)) {
    return win32::LinkError("symlink", target, link, GetLastError());
  }
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, uint32_t mode) {
  // OPEN_ALWAYS opens or creates the file; SetEndOfFile below cuts off any older, longer content.
  auto file = OpenForWrite(path, mode, OPEN_ALWAYS);
  if (!file) return file.error();
  size_t off = 0;
  while (off < data.size()) {
    // Chunks are at most 1 GiB so their size fits a DWORD; off advances by what was actually
    // written.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(file->Get(), data.data() + off, chunk, &n, nullptr)) {
      return win32::PathError("write", path, GetLastError());
    }
    off += n;
  }
  if (!SetEndOfFile(file->Get())) return win32::PathError("write", path, GetLastError());
  return {};
}

std::string Getenv(const char* name) {
  std::string value;
  win32::LookupEnv(name, &value);
  return value;
}

std::string HomeDir() { return Getenv("USERPROFILE"); }

Result<std::string> Executable() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    // The result is the number of characters copied, and equals the buffer size when the name was
    // cut.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Errorf("executable: %s", win32::ReasonOf(GetLastError())));
    // A full buffer means the name was cut short.
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    // The size doubles from MAX_PATH: 260, 520, and so on up to 33280; if that is still full, the
    // call fails.
    if (buf.size() >= 32768) return Fail(Errorf("executable: %s", win32::ReasonOf(ERROR_INSUFFICIENT_BUFFER)));
    buf.resize(buf.size() * 2);
  }
}

std::string SystemTempDir() {
  wchar_t buf[MAX_PATH + 1];
  // A result above MAX_PATH is the size needed, meaning the buffer was too small.
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  std::string dir = win32::Narrow(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

bool execCheck(const std::string& path, const FileInfo&) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) {
    // The last four characters compare case-insensitively; for example, "SETUP.EXE" passes.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".exe" || ext == ".bat" || ext == ".cmd" || ext == ".com";
}

// Windows keeps no sbin folders: the search path decides.
std::string FindSystemProgram(const std::string& name) { return Which(name); }
std::string SystemFolderProgram(const std::string&) { return ""; }

// ---- Accounts: names from the system, ids as SID text ----

namespace {

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  // A SID that cannot be converted gives "".
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = win32::Narrow(text);
  LocalFree(text);
  return out;
}

Result<std::string> accountName(PSID sid, const std::string& what) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    return Fail(Errorf("%s: %s", what, win32::ReasonOf(GetLastError())));
  }
  std::string d = win32::Narrow(domain);
  std::string n = win32::Narrow(name);
  // The result is "DOMAIN\name", or the bare name when the domain is empty.
  return d.empty() ? n : d + "\\" + n;
}

std::string tokenSid(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  // This first call only learns the size needed.
  GetTokenInformation(token, cls, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (!GetTokenInformation(token, cls, buf.data(), size, &size)) return "";
  // The buffer's layout depends on the class: a TOKEN_USER for TokenUser, otherwise a
  // TOKEN_PRIMARY_GROUP.
  PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                              : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buf.data())->PrimaryGroup;
  return sidText(sid);
}

}  // namespace

Result<User> LookupUser(const std::string& name) {
  char sid[SECURITY_MAX_SID_SIZE];
  DWORD sidLen = sizeof sid;
  wchar_t domain[256];
  DWORD domainLen = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, win32::Wide(name).c_str(), sid, &sidLen, domain, &domainLen, &use)) {
    // Any lookup failure is reported as an unknown user.
    return Fail(Errorf("user: unknown user %s", name));
  }
  User u;
  // The name is kept as given; gid and home stay empty.
  u.name = name;
  u.uid = sidText(sid);
  return u;
}

// Windows accounts are known by SID text, which is what User::uid holds.
Result<User> LookupUserID(const std::string& uid) {
  PSID sid = nullptr;
  if (uid.empty() || !ConvertStringSidToSidW(win32::Wide(uid).c_str(), &sid)) {
    return Fail(Errorf("user: invalid userid %s", uid));
  }
  auto name = accountName(sid, "user: unknown userid " + uid);
  // The SID is freed before the result is checked, and a failure becomes an unknown-userid error.
  LocalFree(sid);
  if (!name) return Fail(Errorf("user: unknown userid %s", uid));
  User u;
  u.name = *name;
  u.uid = uid;
  return u;
}

Result<User> CurrentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(Errorf("user: %s", win32::ReasonOf(GetLastError())));
  }
  // owned closes the token on every return.
  win32::Handle owned(token);
  User u;
  u.uid = tokenSid(token, TokenUser);
  u.gid = tokenSid(token, TokenPrimaryGroup);
  PSID sid = nullptr;
  // An empty uid means the token's user could not be read.
  if (u.uid.empty() || !ConvertStringSidToSidW(win32::Wide(u.uid).c_str(), &sid)) {
    return Fail(errors::New("user: cannot read the current user"));
  }
  auto name = accountName(sid, "user: lookup userid " + u.uid);
  LocalFree(sid);
  if (!name) return Fail(name.error());
  u.name = *name;
  u.home = HomeDir();
  return u;
}

Result<std::string> LookupGroupName(const std::string& gid) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(win32::Wide(gid).c_str(), &sid)) return Fail(Errorf("group: invalid groupid %s", gid));
  auto name = accountName(sid, "group: lookup groupid " + gid);
  LocalFree(sid);
  // A failure carries the "group: lookup groupid" prefix from accountName.
  return name;
}

bool IsTerminal(int fd) {
  // The C runtime descriptor is mapped to its handle; -1 means there is none.
  intptr_t h = _get_osfhandle(fd);
  if (h == -1) return false;
  // Any character-type handle counts, the console included.
  return GetFileType(reinterpret_cast<HANDLE>(h)) == FILE_TYPE_CHAR;
}

}  // namespace zun::osutil
