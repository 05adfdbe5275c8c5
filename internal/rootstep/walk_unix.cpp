// The walk that keeps root rights out of reach of other accounts' links,
// the folders and files opened from what it holds, and the test of whether
// a root run works over other accounts' files.
#include "walk_unix.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

#include "rootstep.h"
#include "strfmt/strfmt.h"

namespace zun::rootstep {
namespace {

// Only root may add, replace or remove entries of the folder. Root's group
// counts as root's; a sticky folder lets no one replace another's entry.
bool onlyRootChangesEntries(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if (st.st_mode & S_ISVTX) return true;
  if (st.st_mode & S_IWOTH) return false;
  return !((st.st_mode & S_IWGRP) && st.st_gid != 0);
}

std::string folderName(const std::string& cur) { return cur.empty() ? "/" : cur; }

std::string parentOf(const std::string& cur) {
  size_t slash = cur.rfind('/');
  return slash == std::string::npos ? std::string() : cur.substr(0, slash);
}

std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string joined(const std::string& first, const std::deque<std::string>& rest) {
  std::string out = first;
  for (const auto& c : rest) out += "/" + c;
  return out;
}

Error untrustedLink(const std::string& link) {
  return refusedForRoot(
      strfmt::Sprintf("%s is a symbolic link that a non-root account can change; root rights never follow it", link));
}

Result<Fd> openTop(const std::string& cur) {
  Fd fd(open(cur.empty() ? "/" : cur.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(errors::PathError("open", folderName(cur), errno));
  return fd;
}

RootTarget targetIn(Fd fd, const std::string& cur, std::string rest, bool hidden, Fd entry = Fd()) {
  RootTarget t;
  t.facts = factsOf(fd.get());
  t.fd = std::move(fd);
  t.dir = folderName(cur);
  t.rest = std::move(rest);
  t.hidden = hidden;
  t.entry = std::move(entry);
  return t;
}

std::string joinName(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Whether the account (uid, gid) may read the file, by its mode: its owner
// always may (it can give itself the right). For a folder of root's that
// others may change, any account but root.
bool readableBy(const struct stat& st, uint32_t uid, uint32_t gid) {
  if (uid == 0) return st.st_uid != 0 || (st.st_mode & S_IROTH) || ((st.st_mode & S_IRGRP) && st.st_gid != 0);
  if (st.st_uid == uid) return true;
  if (st.st_gid == gid) return (st.st_mode & S_IRGRP) != 0;
  return (st.st_mode & S_IROTH) != 0;
}

}  // namespace

Result<std::string> readLinkAt(int dirFd, const std::string& name, const std::string& shown) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(errors::PathError("readlink", shown, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string randomSuffix() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    auto v = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(v);
      v = v * 1103515245u + 12345u;
    }
  }
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (unsigned char b : bytes) {
    s += digits[b % 36];
    s += digits[(b / 36) % 36];
  }
  return s;
}

Error refusedForRoot(std::string message) { return Error::Make(std::move(message), {errRefusedForRoot}); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

FolderFacts factsOf(int dirFd) {
  struct stat st {};
  if (fstat(dirFd, &st) != 0) return {};
  bool ownerOnly = !(st.st_mode & S_IWOTH) && !((st.st_mode & S_IWGRP) && st.st_gid != 0);
  return {onlyRootChangesEntries(st), ownerOnly, st.st_uid, st.st_gid};
}

Result<RootTarget> resolveForRoot(const std::string& path, bool followFinal) {
  if (path.empty()) return Fail(errors::PathError("lstat", path, ENOENT));
  // The physical folder held so far and its path, "" standing for "/". A
  // relative path is walked from the top too, through the working
  // folder's names, each checked like the path's own.
  std::string cur;
  std::string full = path;
  if (path.front() != '/') {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return Fail(errors::PathError("getcwd", ".", errno));
    full = std::string(buf) + "/" + path;
  }
  auto top = openTop(cur);
  if (!top) return Fail(top.error());
  Fd fd = std::move(*top);
  std::deque<std::string> todo = components(full);
  int hops = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (cur.empty()) continue;
      Fd up(openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!up.valid()) return Fail(errors::PathError("open", folderName(parentOf(cur)), errno));
      fd = std::move(up);
      cur = parentOf(cur);
      continue;
    }
    std::string next = cur + "/" + c;
    // O_PATH opens the entry itself, whatever it is, without acting on it
    // (a pipe does not block, a device is not opened); what the walk then
    // decides, it decides about this very entry.
    Fd entry(openat(fd.get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
      int e = errno;
      // Nothing there yet: no link can be on the rest of the way.
      if (e == ENOENT) return targetIn(std::move(fd), cur, joined(c, todo), false);
      if (!errors::IsPermissionErrno(e)) return Fail(errors::PathError("lstat", next, e));
      // This account cannot look in; only root may see what is there, and
      // that is safe only while only root can change it.
      if (!factsOf(fd.get()).rootOnly) {
        return Fail(refusedForRoot(strfmt::Sprintf(
            "%s cannot be examined and a non-root account can change it; root rights never go into it",
            folderName(cur))));
      }
      return targetIn(std::move(fd), cur, joined(c, todo), true);
    }
    struct stat st {};
    if (fstat(entry.get(), &st) != 0) return Fail(errors::PathError("lstat", next, errno));
    bool last = todo.empty();
    if (S_ISLNK(st.st_mode) && (followFinal || !last)) {
      if (st.st_uid != 0 || !factsOf(fd.get()).rootOnly) return Fail(untrustedLink(next));
      if (++hops > 40) return Fail(errors::PathError("open", path, ELOOP));
      auto target = readLinkAt(entry.get(), "", next);
      if (!target) return Fail(target.error());
      if (target->empty()) return Fail(errors::PathError("readlink", next, ENOENT));
      if (target->front() == '/') {
        cur.clear();
        auto root = openTop(cur);
        if (!root) return Fail(root.error());
        fd = std::move(*root);
      }
      auto more = components(*target);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (last) return targetIn(std::move(fd), cur, c, false, std::move(entry));
    if (!S_ISDIR(st.st_mode)) return Fail(errors::PathError("lstat", next + "/" + todo.front(), ENOTDIR));
    fd = std::move(entry);
    cur = next;
  }
  // The path named a folder itself ("/a/b/.", "/a/.."): its entry in its
  // parent.
  if (cur.empty()) return Fail(errors::New("the top folder / cannot be the target of a step"));
  Fd up(openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!up.valid()) return Fail(errors::PathError("open", folderName(parentOf(cur)), errno));
  return targetIn(std::move(up), parentOf(cur), cur.substr(cur.rfind('/') + 1), false, std::move(fd));
}

Result<RootTarget> rootEntryOf(const std::string& path, bool followFinal, const char* op) {
  auto where = resolveForRoot(path, followFinal);
  if (!where) {
    if (int e = where.error().Errno()) return Fail(errors::PathError(op, path, e));
    return Fail(where.error());
  }
  if (where->rest.find('/') != std::string::npos) return Fail(errors::PathError(op, path, ENOENT));
  return where;
}

Result<EntryAt> entryAt(const std::string& path, bool followFinal, const char* op) {
  EntryAt at;
  at.dirFd = AT_FDCWD;
  at.name = path;
  if (geteuid() != 0) return at;
  auto where = rootEntryOf(path, followFinal, op);
  if (!where) return Fail(where.error());
  at.held = std::move(where->fd);
  at.dirFd = at.held.get();
  at.name = where->rest;
  return at;
}

Result<Fd> makeFoldersAt(Fd from, const std::string& fromPath, const std::string& rest, uint32_t mode,
                         FolderFacts* facts) {
  Fd fd = std::move(from);
  std::string cur = fromPath;
  for (const auto& part : strfmt::Split(rest, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      Fd up(openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!up.valid()) return Fail(errors::PathError("open", cur, errno));
      fd = std::move(up);
      cur = cur == "/" ? cur : folderName(parentOf(cur));
      continue;
    }
    std::string path = joinName(cur, part);
    FolderFacts parent = factsOf(fd.get());
    // Made private first: nothing of another account's gets in before the
    // folder is known to be the one made here.
    bool made = mkdirat(fd.get(), part.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return Fail(errors::PathError("mkdir", path, errno));
    Fd sub(openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      int e = errno;
      if (made || e == ELOOP) return Fail(movedMeanwhile(path));
      return Fail(errors::PathError("mkdir", path, e == ENOTDIR ? ENOTDIR : e));
    }
    if (made) {
      // Swapped for another folder between the two calls: not the one made.
      struct stat st {};
      if (fstat(sub.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        return Fail(movedMeanwhile(path));
      }
      // The umask must not narrow it: a folder made 0700 by a strict umask
      // locks every other account out of the workspace.
      if (fchmod(sub.get(), mode) != 0) return Fail(errors::PathError("chmod", path, errno));
      // What root makes in another account's folder is that account's.
      if (geteuid() == 0 && parent.uid != 0 && fchown(sub.get(), parent.uid, parent.gid) != 0) {
        return Fail(errors::PathError("chown", path, errno));
      }
    }
    fd = std::move(sub);
    cur = path;
  }
  if (facts) *facts = factsOf(fd.get());
  return fd;
}

Result<Fd> openFolderForRoot(const std::string& path, bool create, uint32_t mode, FolderFacts* facts) {
  auto where = resolveForRoot(path, true);
  if (!where) return Fail(where.error());
  if (where->entry.valid()) {
    struct stat st {};
    if (fstat(where->entry.get(), &st) != 0) return Fail(errors::PathError("stat", path, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(errors::PathError(create ? "mkdir" : "open", path, ENOTDIR));
    if (facts) *facts = factsOf(where->entry.get());
    return std::move(where->entry);
  }
  if (!create || where->hidden) return Fail(errors::PathError("open", path, where->hidden ? EACCES : ENOENT));
  return makeFoldersAt(std::move(where->fd), where->dir, where->rest, mode, facts);
}

Result<int> openRegularAt(int dirFd, const std::string& name, const std::string& shown, const FolderFacts& facts) {
  // Looked at before opening: opening a device can itself act on it.
  struct stat before {};
  if (fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(errors::PathError("open", shown, errno));
  }
  if (S_ISLNK(before.st_mode)) return Fail(errors::PathError("open", shown, ELOOP));
  if (!S_ISREG(before.st_mode)) return Fail(NotRegular(shown, "read", S_ISDIR(before.st_mode)));
  // Non-blocking and without following a link, so that a pipe or a link
  // swapped in since the look above can neither hang the open nor lead it
  // elsewhere; cleared again once the file is known regular.
  Fd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(errors::PathError("open", shown, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Fail(errors::PathError("read", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(shown, "read", S_ISDIR(st.st_mode)));
  if (geteuid() == 0 && !facts.rootOnly) {
    // In a folder another account can change, that account could have put
    // there a second link to a file of root's, or a file of root's it
    // could not read itself: root rights read neither for it.
    if (st.st_nlink != 1) {
      return Fail(refusedForRoot(strfmt::Sprintf(
          "%s has more than one link, in a folder a non-root account can change; root rights never read it", shown)));
    }
    if (!readableBy(st, facts.uid, facts.gid)) {
      return Fail(refusedForRoot(strfmt::Sprintf(
          "%s may not be read by the account that owns its folder; root rights never read it for that account",
          shown)));
    }
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

Result<OpenedForWrite> openForWriteAt(int dirFd, const std::string& name, const std::string& shown, uint32_t mode,
                                      bool exclusive) {
  int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return OpenedForWrite{fd, true};
  if (errno != EEXIST || exclusive) return Fail(errors::PathError("open", shown, errno));
  // Without O_TRUNC until the file is known: a pipe (which would block
  // the open), a device or a second link to another file is never
  // emptied. A pipe without a reader answers ENXIO.
  Fd opened(openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.valid()) {
    if (errno == ENXIO) return Fail(NotRegular(shown));
    return Fail(errors::PathError("open", shown, errno));
  }
  struct stat st {};
  if (fstat(opened.get(), &st) != 0) return Fail(errors::PathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(shown));
  if (geteuid() == 0 && st.st_nlink != 1) {
    return Fail(refusedForRoot(
        strfmt::Sprintf("%s has more than one link; root rights never write through a second link", shown)));
  }
  if (ftruncate(opened.get(), 0) != 0) return Fail(errors::PathError("truncate", shown, errno));
  int flags = fcntl(opened.get(), F_GETFL);
  if (flags >= 0) fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedForWrite{opened.release(), false};
}

Error movedMeanwhile(const std::string& path) {
  return refusedForRoot(strfmt::Sprintf(
      "%s changed (a symbolic link or a moved folder) while it was being changed with root rights; "
      "nothing was changed there",
      path));
}

// "pwd -P" names the folder the shell stands in, whatever way led there;
// an "x" keeps the line feeds a name may end with. Then who may change the
// folder's entries, as the walk's onlyRootChangesEntries decides it: root
// alone (a sticky folder of root's too), or, where the step may act in the
// invoking account's own folders, that account ($2: its uid; "any" asks
// nothing more). A folder of another kind is status 6: no step acts in it
// by name, since whoever else can change its entries could swap them.
#define ZUN_PIN_FUNCTION                                                     \
  "pin() {\n"                                                                 \
  "  cd -P -- \"$1\" || return 1\n"                                           \
  "  here=$(pwd -P && printf x) || return 1\n"                                \
  "  [ \"${here%?x}\" = \"$1\" ] || return 5\n"                               \
  "  [ \"$2\" = any ] && return 0\n"                                          \
  "  who=$(stat -c '%u %g %a' .) || return 1\n"                               \
  "  set -- $who \"$2\"\n"                                                    \
  "  m=$((0$3))\n"                                                            \
  "  [ \"$1\" = 0 ] && [ $((m & 01000)) -ne 0 ] && return 0\n"                \
  "  [ \"$1\" = 0 ] || { [ -n \"$4\" ] && [ \"$1\" = \"$4\" ]; } || return 6\n" \
  "  [ $((m & 02)) -eq 0 ] || return 6\n"                                     \
  "  [ $((m & 020)) -eq 0 ] || [ \"$2\" = 0 ] || return 6\n"                  \
  "}\n"
const char* const kPinFunction = ZUN_PIN_FUNCTION;
const char* const kPinnedScriptHead = ZUN_PIN_FUNCTION "pin \"$1\" || exit\nshift\n";
const char* const kOwnPinnedScriptHead = ZUN_PIN_FUNCTION "pin \"$1\" \"$2\" || exit\ntop=${here%?x}\nshift 2\n";
#undef ZUN_PIN_FUNCTION

namespace {

// Whether an account other than root may add an entry to the folder: it
// owns it, or it may write there. A sticky folder lets every account add
// entries; it only keeps them from replacing each other's.
bool othersMayAdd(const struct stat& st) {
  if (st.st_uid != 0 || (st.st_mode & S_IWOTH)) return true;
  return (st.st_mode & S_IWGRP) && st.st_gid != 0;
}

}  // namespace

bool NonRootCanChange(const std::string& path) {
  if (path.empty()) return false;
  // What a relative path names depends on the working folder of whoever
  // acts on it later: nothing is decided for it.
  if (path.front() != '/') return true;
  // The file, or where it would be made, and every folder above it: any
  // of them a non-root account could change decides. Where the path is
  // missing, whoever may add an entry to the nearest folder that exists
  // may make it (sticky /tmp, /var/tmp, /dev/shm included).
  std::string cur = path;
  bool found = false;
  for (;;) {
    struct stat st {};
    if (stat(folderName(cur).c_str(), &st) == 0) {
      if (!found && !S_ISDIR(st.st_mode)) {
        if (st.st_uid != 0 || (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0)) return true;
      } else if (!found && cur != path) {
        if (othersMayAdd(st)) return true;
      } else if (!onlyRootChangesEntries(st)) {
        return true;
      }
      found = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return true;
    }
    if (cur.empty()) break;
    cur = parentOf(cur);
  }
  // A link on the way that another account can change counts as well.
  return !resolveForRoot(path, true);
}

bool RootOverNonRootFiles(const std::vector<std::string>& paths) {
  if (geteuid() != 0) return false;
  return std::any_of(paths.begin(), paths.end(), NonRootCanChange);
}

}  // namespace zun::rootstep
