// The walk that keeps root rights out of reach of other accounts' links,
// and the test of whether a root run works over other accounts' files.
#include "rootpath_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

#include "file.h"
#include "osutil.h"
#include "strfmt/strfmt.h"

namespace zun::osutil {
namespace {

bool isPermission(int e) { return e == EACCES || e == EPERM; }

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

Error refused(std::string message) { return Error::Make(std::move(message), {errRefusedForRoot}); }

Error untrustedLink(const std::string& link) {
  return refused(
      strfmt::Sprintf("%s is a symbolic link that a non-root account can change; root rights never follow it", link));
}

}  // namespace

const Error errRefusedForRoot = errors::New("refused for root rights");

Result<RootTarget> resolveForRoot(const std::string& path, bool followFinal) {
  if (path.empty()) return Fail(errors::PathError("lstat", path, ENOENT));
  // The physical folder reached so far, "" standing for "/".
  std::string cur;
  if (path.front() != '/') {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return Fail(errors::PathError("getcwd", ".", errno));
    cur = buf;
    if (cur == "/") cur.clear();
  }
  std::deque<std::string> todo = components(path);
  int hops = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      cur = parentOf(cur);
      continue;
    }
    std::string next = cur + "/" + c;
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0) {
      int e = errno;
      // Nothing there yet: no link can be on the rest of the way.
      if (e == ENOENT) return RootTarget{folderName(cur), joined(c, todo), false};
      if (!isPermission(e)) return Fail(errors::PathError("lstat", next, e));
      // This account cannot look in; only root may see what is there, and
      // that is safe only while only root can change it.
      struct stat dir {};
      if (stat(folderName(cur).c_str(), &dir) != 0 || !onlyRootChangesEntries(dir)) {
        return Fail(refused(strfmt::Sprintf(
            "%s cannot be examined and a non-root account can change it; root rights never go into it",
            folderName(cur))));
      }
      return RootTarget{folderName(cur), joined(c, todo), true};
    }
    bool last = todo.empty();
    if (S_ISLNK(st.st_mode) && (followFinal || !last)) {
      struct stat dir {};
      if (st.st_uid != 0 || stat(folderName(cur).c_str(), &dir) != 0 || !onlyRootChangesEntries(dir)) {
        return Fail(untrustedLink(next));
      }
      if (++hops > 40) return Fail(errors::PathError("open", path, ELOOP));
      auto target = Readlink(next);
      if (!target) return Fail(target.error());
      if (target->empty()) return Fail(errors::PathError("readlink", next, ENOENT));
      if (target->front() == '/') cur.clear();
      auto more = components(*target);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (last) return RootTarget{folderName(cur), c, false};
    cur = next;
  }
  // The path named a folder itself ("/a/b/.", "/a/.."): its entry in its
  // parent.
  if (cur.empty()) return Fail(errors::New("the top folder / cannot be the target of a step"));
  size_t slash = cur.rfind('/');
  return RootTarget{folderName(cur.substr(0, slash)), cur.substr(slash + 1), false};
}

Result<PinnedDir> PinnedDir::Open(const std::string& dir) {
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathError("open", dir, errno));
  PinnedDir pinned(fd);
  // What the kernel holds open is the folder the walk found; a link or a
  // rename since then would show here as another path.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = readlink(self.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(errors::PathError("readlink", self, errno));
  if (std::string_view(buf, static_cast<size_t>(n)) != dir) return Fail(movedMeanwhile(dir));
  return pinned;
}

PinnedDir::~PinnedDir() {
  if (fd_ >= 0) close(fd_);
}

Error movedMeanwhile(const std::string& path) {
  return refused(strfmt::Sprintf("%s changed (a symbolic link or a moved folder) while it was being changed with root rights; "
                "nothing was changed there",
                path));
}

// "pwd -P" names the folder the shell stands in, whatever way led there;
// an "x" keeps the line feeds a name may end with.
#define ZUN_PIN_FUNCTION                       \
  "pin() {\n"                                   \
  "  cd -P -- \"$1\" || return 1\n"             \
  "  here=$(pwd -P && printf x) || return 1\n"  \
  "  [ \"${here%?x}\" = \"$1\" ] || return 5\n" \
  "}\n"
const char* const kPinFunction = ZUN_PIN_FUNCTION;
const char* const kPinnedScriptHead = ZUN_PIN_FUNCTION "pin \"$1\" || exit\nshift\n";
#undef ZUN_PIN_FUNCTION

bool NonRootCanChange(const std::string& path) {
  if (path.empty()) return false;
  // The file, or where it would be made, and every folder above it: any
  // of them a non-root account could change decides.
  std::string cur = path;
  if (cur.front() != '/') {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return true;
    cur = std::string(buf) + "/" + cur;
  }
  bool found = false;
  for (;;) {
    struct stat st {};
    if (stat(folderName(cur).c_str(), &st) == 0) {
      if (!found && !S_ISDIR(st.st_mode)) {
        if (st.st_uid != 0 || (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0)) return true;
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

}  // namespace zun::osutil
