// The plain file calls that have a root form, on unix systems: in a run
// that is root itself each acts from what the walk holds; the shared ones
// (entryAt) act on a path only in an ordinary run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "files_unix.h"
#include "pathutil/pathutil.h"
#include "strfmt/strfmt.h"

namespace zun::rootstep {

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

Result<std::vector<ListedEntry>> ListFolderAt(int dirFd, const std::string& shown) {
  int own = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(errors::PathError("open", shown, errno));
  DIR* d = fdopendir(own);
  if (!d) {
    int e = errno;
    close(own);
    return Fail(errors::PathError("open", shown, e));
  }
  std::vector<ListedEntry> out;
  while (true) {
    // readdir tells its end and its failure apart only by errno, which the
    // look at the entry before may have set.
    errno = 0;
    dirent* e = readdir(d);
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    out.push_back({std::move(name), type});
  }
  int e = errno;
  closedir(d);
  if (e != 0) return Fail(errors::PathError("readdirent", shown, e));
  return out;
}

namespace {

struct TreeEntry {
  std::string name;
  bool isDir = false;
};

// The entries of the folder open at fd; fd stays open.
Result<std::vector<TreeEntry>> listAt(int fd, const std::string& path) {
  auto listed = ListFolderAt(fd, path);
  if (!listed) return Fail(listed.error());
  std::vector<TreeEntry> out;
  out.reserve(listed->size());
  for (auto& entry : *listed) out.push_back({std::move(entry.name), entry.type == DT_DIR});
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

Result<int> OpenRegular(const std::string& path) {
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
    return *fd;
  }
  // Looked at before opening: opening a device can itself act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, "read", S_ISDIR(st.st_mode)));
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
    return Fail(NotRegular(path, "read", S_ISDIR(st.st_mode)));
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<int> OpenForWrite(const std::string& path, uint32_t mode, bool exclusive, bool fixMode) {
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

Result<int> OpenFolderToList(const std::string& path) {
  auto held = openFolderForRoot(path, false);
  if (!held) return Fail(held.error());
  int fd = openat(held->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathError("open", path, errno));
  return fd;
}

namespace {

// The folder held and the entry's name for a step on the entry itself (a
// link there is the entry): root's steps through the walk. A folder
// missing on the way fails with ENOENT.
Result<RootTarget> entryForRoot(const std::string& path, const char* op) { return rootEntryOf(path, false, op); }

// A failed walk of a two-path step, told as the step tells its own errors.
Error walkFailed(const Error& err, const char* op, const std::string& from, const std::string& to) {
  if (int e = err.Errno()) return errors::LinkError(op, from, to, e);
  return err;
}

}  // namespace

Error Rename(const std::string& from, const std::string& to) {
  if (geteuid() != 0) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errors::LinkError("rename", from, to, errno);
    return {};
  }
  auto a = entryForRoot(from, "rename");
  if (!a) return walkFailed(a.error(), "rename", from, to);
  auto b = entryForRoot(to, "rename");
  if (!b) return walkFailed(b.error(), "rename", from, to);
  if (renameat(a->fd.get(), a->rest.c_str(), b->fd.get(), b->rest.c_str()) != 0) {
    return errors::LinkError("rename", from, to, errno);
  }
  return {};
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (geteuid() != 0) return RenameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to, from, to);
  auto a = entryForRoot(from, "rename");
  if (!a) return walkFailed(a.error(), "rename", from, to);
  auto b = entryForRoot(to, "rename");
  if (!b) return walkFailed(b.error(), "rename", from, to);
  return RenameNoReplaceAt(a->fd.get(), a->rest, b->fd.get(), b->rest, from, to);
}

Error RenameNoReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                        const std::string& from, const std::string& to) {
  if (::renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return errors::LinkError("rename", from, to, e);
  // A file system without the flag. Both ways below are refused by the
  // system when the new name is taken, so nothing there is ever replaced.
  struct stat st {};
  if (fstatat(fromDir, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errors::LinkError("rename", from, to, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder cannot be linked: an empty folder made for it holds the new
    // name, and only that folder is replaced.
    if (::mkdirat(toDir, toName.c_str(), 0700) != 0) return errors::LinkError("rename", from, to, errno);
    if (::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) != 0) {
      Error err = errors::LinkError("rename", from, to, errno);
      ::unlinkat(toDir, toName.c_str(), AT_REMOVEDIR);
      return err;
    }
    return {};
  }
  if (::linkat(fromDir, fromName.c_str(), toDir, toName.c_str(), 0) != 0) {
    return errors::LinkError("rename", from, to, errno);
  }
  // The old name must go too, or the file stands under both: then the new
  // one is taken back and the caller told.
  if (::unlinkat(fromDir, fromName.c_str(), 0) != 0) {
    Error err = errors::LinkError("rename", from, to, errno);
    if (::unlinkat(toDir, toName.c_str(), 0) != 0) {
      return Errorf("%w (additionally failed to remove %s: %s)", err, to, errors::ErrnoText(errno));
    }
    return err;
  }
  return {};
}

Error Symlink(const std::string& target, const std::string& link) {
  int dir = AT_FDCWD;
  std::string name = link;
  RootTarget where;
  if (geteuid() == 0) {
    auto held = entryForRoot(link, "symlink");
    if (!held) return walkFailed(held.error(), "symlink", target, link);
    where = std::move(*held);
    dir = where.fd.get();
    name = where.rest;
  }
  if (symlinkat(target.c_str(), dir, name.c_str()) != 0) return errors::LinkError("symlink", target, link, errno);
  return {};
}

Error Mkdir(const std::string& path, uint32_t mode) {
  int dir = AT_FDCWD;
  std::string name = path;
  RootTarget where;
  if (geteuid() == 0) {
    auto held = entryForRoot(path, "mkdir");
    if (!held) return held.error();
    where = std::move(*held);
    dir = where.fd.get();
    name = where.rest;
  }
  if (::mkdirat(dir, name.c_str(), mode) != 0) return errors::PathError("mkdir", path, errno);
  return {};
}

Result<std::string> MkdirTemp(const std::string& dir, const std::string& prefix) {
  std::string path = (dir.empty() ? std::string(".") : dir) + "/" + prefix + "XXXXXX";
  if (geteuid() != 0) {
    if (!::mkdtemp(path.data())) return Fail(errors::PathError("mkdirtemp", path, errno));
    return path;
  }
  // Made in the folder the walk holds, private, under a name no one had.
  auto held = openFolderForRoot(dir.empty() ? std::string(".") : dir, false);
  if (!held) {
    if (int e = held.error().Errno()) return Fail(errors::PathError("mkdirtemp", path, e));
    return Fail(held.error());
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + randomSuffix().substr(0, 6);
    if (::mkdirat(held->get(), name.c_str(), 0700) == 0) {
      return (dir.empty() ? std::string(".") : dir) + "/" + name;
    }
    if (errno != EEXIST) return Fail(errors::PathError("mkdirtemp", path, errno));
  }
  return Fail(errors::PathError("mkdirtemp", path, EEXIST));
}

}  // namespace zun::rootstep
