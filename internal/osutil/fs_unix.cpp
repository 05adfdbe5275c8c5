// Plain file-system, user and terminal calls on unix systems.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "file.h"
#include "osutil.h"
#include "pathutil/pathutil.h"
#include "rootpath_unix.h"
#include "statinfo_unix.h"

namespace zun::osutil {

FileInfo toInfo(const struct stat& st) {
  FileInfo fi;
  fi.mode = st.st_mode & 07777;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  fi.isCharDevice = S_ISCHR(st.st_mode);
  fi.size = st.st_size;
  fi.mtime = st.st_mtim.tv_sec;
  fi.mtimeNanos = st.st_mtim.tv_nsec;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.nlink = st.st_nlink;
  fi.dev = st.st_dev;
  return fi;
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(errors::PathError("stat", path, errno));
  return toInfo(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Fail(errors::PathError("lstat", path, errno));
  return toInfo(st);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathError("open", path, errno));
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Fail(errors::PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return Fail(errors::PathError("open", path, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (lstat((path + "/" + name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    entry.isDir = type == DT_DIR;
    entry.isSymlink = type == DT_LNK;
    entry.isRegular = type == DT_REG;
    out.push_back(std::move(entry));
  }
  int e = errno;
  closedir(d);
  if (e != 0) return Fail(errors::PathError("readdirent", path, e));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error MkdirAll(const std::string& path, uint32_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", path, ENOTDIR);
  }
  if (geteuid() == 0) {
    // Each folder made from the one before, held open: no link of another
    // account's leads root elsewhere (openFolderForRoot).
    auto fd = openFolderForRoot(path, true, mode);
    if (fd) return {};
    // Told as an ordinary run tells it: the entry on the way that is no
    // folder, which the mkdir of a folder below it met.
    if (errors::IsErrno(fd.error(), ENOTDIR)) {
      for (std::string up = pathutil::Dir(path); up != "/" && up != "." && up != pathutil::Dir(up);
           up = pathutil::Dir(up)) {
        if (lstat(up.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return errors::PathError("mkdir", up, ENOTDIR);
      }
    }
    return fd.error();
  }
  std::string parent = pathutil::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", path, e);
  }
  // The umask must not narrow it: a folder made 0700 by a strict umask
  // locks every other account out of the workspace.
  if (chmod(path.c_str(), mode) != 0) return errors::PathError("chmod", path, errno);
  return {};
}

Error Remove(const std::string& path) {
  auto at = entryAt(path, false, "remove");
  if (!at) return at.error();
  if (unlinkat(at->dirFd, at->name.c_str(), 0) == 0) return {};
  int e = errno;
  if (unlinkat(at->dirFd, at->name.c_str(), AT_REMOVEDIR) == 0) return {};
  int e2 = errno;
  // Report the error of the call that matched the kind of entry.
  if (e2 != ENOTDIR) e = e2;
  return errors::PathError("remove", path, e);
}

namespace {

struct TreeEntry {
  std::string name;
  bool isDir = false;
};

// The entries of the folder open at fd; fd stays open.
Result<std::vector<TreeEntry>> listAt(int fd, const std::string& path) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(errors::PathError("open", path, errno));
  DIR* d = fdopendir(own);
  if (!d) {
    int e = errno;
    close(own);
    return Fail(errors::PathError("open", path, e));
  }
  std::vector<TreeEntry> out;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
    errno = 0;
  }
  int e = errno;
  closedir(d);
  if (e != 0) return Fail(errors::PathError("readdirent", path, e));
  return out;
}

// A folder being emptied. Only the deepest one holds a descriptor, so the
// depth of a tree is not limited by the number of open files; the way back
// up goes through "..", checked against the folder's identity.
struct Frame {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<TreeEntry> entries;
  size_t next = 0;
};

// Errors that refuse every entry of a folder alike: its whole content stays.
bool refusesFolder(int e) { return e == EACCES || e == EROFS; }

// The frame of the folder open at fd; when it cannot be read, the folder
// is recorded as staying and fd is closed.
std::optional<Frame> frameOf(int fd, const std::string& path, std::vector<Leftover>* left) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    left->push_back({path, errors::PathError("stat", path, errno)});
    close(fd);
    return std::nullopt;
  }
  auto entries = listAt(fd, path);
  if (!entries) {
    left->push_back({path, entries.error()});
    close(fd);
    return std::nullopt;
  }
  return Frame{fd, path, st.st_dev, st.st_ino, std::move(*entries), 0};
}

// Whether the folder open at child is another mount than its parent's: a
// device of its own, or a bind mount (same device, another mount id).
bool mountedOn(int parent, dev_t parentDev, int child) {
  struct stat cst {};
  if (fstat(child, &cst) == 0 && cst.st_dev != parentDev) return true;
  struct statx p {}, c {};
  if (statx(parent, "", AT_EMPTY_PATH, STATX_MNT_ID, &p) != 0 ||
      statx(child, "", AT_EMPTY_PATH, STATX_MNT_ID, &c) != 0) {
    return false;
  }
  return (p.stx_mask & STATX_MNT_ID) && (c.stx_mask & STATX_MNT_ID) && p.stx_mnt_id != c.stx_mnt_id;
}

// Empties the folder open at fd (taking the descriptor) and records what
// stays.
void emptyTree(int fd, const std::string& path, std::vector<Leftover>* left) {
  auto top = frameOf(fd, path, left);
  if (!top) return;
  std::vector<Frame> stack;
  stack.push_back(std::move(*top));
  while (!stack.empty()) {
    Frame& cur = stack.back();
    if (cur.next == cur.entries.size()) {
      Frame done = std::move(cur);
      stack.pop_back();
      if (stack.empty()) {
        close(done.fd);
        return;
      }
      Frame& parent = stack.back();
      int up = openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat ust {};
      bool same = up >= 0 && fstat(up, &ust) == 0 && ust.st_dev == parent.dev && ust.st_ino == parent.ino;
      close(done.fd);
      if (!same) {
        // The tree was moved while it was being removed: stop here rather
        // than remove anything outside it.
        if (up >= 0) close(up);
        left->push_back({parent.path, errors::PathError("open", parent.path, ESTALE)});
        return;
      }
      parent.fd = up;
      const std::string& name = parent.entries[parent.next - 1].name;
      if (unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) != 0) {
        int e = errno;
        // Not empty: what stays inside is already recorded.
        if (e != ENOENT && e != ENOTEMPTY && e != EEXIST) {
          left->push_back({done.path, errors::PathError("unlinkat", done.path, e)});
        }
      }
      continue;
    }
    const TreeEntry& entry = cur.entries[cur.next++];
    std::string child = cur.path + "/" + entry.name;
    if (!entry.isDir) {
      if (unlinkat(cur.fd, entry.name.c_str(), 0) == 0 || errno == ENOENT) continue;
      int e = errno;
      if (refusesFolder(e)) {
        left->push_back({cur.path, errors::PathError("unlinkat", child, e)});
        cur.next = cur.entries.size();
      } else {
        left->push_back({child, errors::PathError("unlinkat", child, e)});
      }
      continue;
    }
    int childFd = openat(cur.fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childFd < 0) {
      int e = errno;
      // An empty folder that cannot be read can still be removed.
      if (unlinkat(cur.fd, entry.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      left->push_back({child, errors::PathError("open", child, e)});
      continue;
    }
    // A file system mounted inside the tree (a bind mount of a folder kept
    // elsewhere) is not part of it: its contents stay, and so does the
    // mount point, which could not be removed anyway.
    if (mountedOn(cur.fd, cur.dev, childFd)) {
      close(childFd);
      left->push_back({child, errors::PathError("unlinkat", child, EBUSY)});
      continue;
    }
    auto frame = frameOf(childFd, child, left);
    if (!frame) continue;
    close(cur.fd);
    cur.fd = -1;
    stack.push_back(std::move(*frame));
  }
}

}  // namespace

std::vector<Leftover> RemoveTree(const std::string& path) {
  if (geteuid() == 0) {
    // Root removes only what no other account's link led it to, from the
    // folder the walk holds.
    auto where = resolveForRoot(path, false);
    if (!where) {
      int e = where.error().Errno();
      if (e == ENOENT || e == ENOTDIR) return {};
      return {{path, where.error()}};
    }
    // A folder on the way is missing: nothing there to remove.
    if (!where->entry.valid()) return {};
    return RemoveTreeAt(where->fd.get(), where->rest, pathutil::Join({where->dir, where->rest}));
  }
  return RemoveTreeAt(AT_FDCWD, path, path);
}

std::vector<Leftover> RemoveTreeAt(int dirFd, const std::string& name, const std::string& path) {
  std::vector<Leftover> left;
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) left.push_back({path, errors::PathError("lstat", path, errno)});
    return left;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      left.push_back({path, errors::PathError("unlinkat", path, errno)});
    }
    return left;
  }
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      left.push_back({path, errors::PathError("open", path, e)});
    }
    return left;
  }
  emptyTree(fd, path, &left);
  if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
    int e = errno;
    if (e != ENOENT && !((e == ENOTEMPTY || e == EEXIST) && !left.empty())) {
      left.push_back({path, errors::PathError("unlinkat", path, e)});
    }
  }
  return left;
}

Error Symlink(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) return errors::LinkError("symlink", target, link, errno);
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, uint32_t mode) {
  auto at = entryAt(path, false, "open");
  if (!at) return at.error();
  int dirFd = at->dirFd;
  const std::string& name = at->name;
  auto opened = openForWriteAt(dirFd, name, path, mode, false);
  if (!opened) return opened.error();
  int fd = opened->fd;
  bool created = opened->created;
  // A file made here that did not get its whole content goes again: callers
  // write only where nothing is, so a part left behind (a full disk) would
  // stay for good.
  auto fail = [&](Error err) {
    close(fd);
    if (created) unlinkat(dirFd, name.c_str(), 0);
    return err;
  };
  if (created && fchmod(fd, mode) != 0) return fail(errors::PathError("chmod", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errors::PathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    int e = errno;
    if (created) unlinkat(dirFd, name.c_str(), 0);
    return errors::PathError("close", path, e);
  }
  return {};
}

Result<std::string> Executable() { return Readlink("/proc/self/exe"); }

std::string Getenv(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string HomeDir() { return Getenv("HOME"); }

std::string SystemTempDir() { return "/tmp"; }

bool execCheck(const std::string&, const FileInfo& info) { return (info.mode & 0111) != 0; }

std::string FindBinary(const std::string& name, const std::vector<std::string>& fallbacks) {
  if (auto found = Which(name); !found.empty()) return found;
  for (const auto& candidate : fallbacks) {
    if (!candidate.empty() && IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string FindSystemProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return Which(name);
  return FindBinary(name, {"/usr/local/sbin/" + name, "/usr/sbin/" + name, "/sbin/" + name});
}

std::string SystemFolderProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string path = dir + name;
    if (IsExecutableFile(path)) return path;
  }
  return "";
}

namespace {
Result<User> fromPasswd(const passwd* pw) {
  User u;
  u.name = pw->pw_name;
  u.uid = std::to_string(pw->pw_uid);
  u.gid = std::to_string(pw->pw_gid);
  u.home = pw->pw_dir ? pw->pw_dir : "";
  return u;
}
}  // namespace

Result<User> LookupUser(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(Errorf("user: lookup username %s: %s", name, errors::ErrnoText(rc)));
  if (!result) return Fail(Errorf("user: unknown user %s", name));
  return fromPasswd(result);
}

Result<User> LookupUserID(const std::string& uid) {
  char* end = nullptr;
  unsigned long id = std::strtoul(uid.c_str(), &end, 10);
  if (uid.empty() || *end != '\0') return Fail(Errorf("user: invalid userid %s", uid));
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc = getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(Errorf("user: lookup userid %s: %s", uid, errors::ErrnoText(rc)));
  if (!result) return Fail(Errorf("user: unknown userid %s", uid));
  return fromPasswd(result);
}

Result<User> CurrentUser() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  uid_t uid = getuid();
  int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(Errorf("user: lookup userid %d: %s", static_cast<int64_t>(uid), errors::ErrnoText(rc)));
  if (!result) return Fail(Errorf("user: unknown userid %d", static_cast<int64_t>(uid)));
  return fromPasswd(result);
}

Result<std::string> LookupGroupName(const std::string& gid) {
  char* end = nullptr;
  unsigned long id = std::strtoul(gid.c_str(), &end, 10);
  if (gid.empty() || *end != '\0') return Fail(Errorf("group: invalid groupid %s", gid));
  std::vector<char> buf(16384);
  group gr{};
  group* result = nullptr;
  int rc = getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(Errorf("group: lookup groupid %s: %s", gid, errors::ErrnoText(rc)));
  if (!result) return Fail(Errorf("group: unknown groupid %s", gid));
  return std::string(result->gr_name);
}

Result<std::string> LookupGroupID(const std::string& name) {
  std::vector<char> buf(16384);
  group gr{};
  group* result = nullptr;
  int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(Errorf("group: lookup groupname %s: %s", name, errors::ErrnoText(rc)));
  if (!result) return Fail(Errorf("group: unknown group %s", name));
  return std::to_string(result->gr_gid);
}

uint32_t Getuid() { return getuid(); }

bool IsTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace zun::osutil
