// Atomic writes, the sudo fallbacks, ownership and the run's one consent
// question on unix systems. With root rights of its own a run acts from
// the descriptors of walk_unix.h; a sudo step from an ordinary run is a
// script that stands in the folder it was given (its working folder is
// then the held folder) and acts there by name only where no other account
// can change that folder's entries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>

#include "files_unix.h"
#include "pathutil/pathutil.h"
#include "strfmt/strfmt.h"
#include "walk_unix.h"

namespace zun::rootstep {
namespace {

std::function<bool(const std::string&)> elevationPrompt;
bool elevationConfirmed = false;
bool elevationDeclined = false;

Error declined() { return errors::New("elevation declined; cancelled"); }

// The elevated command of one step; the consent question, when it is the
// first, names the step ("write /etc/hosts").
Result<proc::Cmd> sudoStep(const std::string& step, const std::string& program, const std::vector<std::string>& args);

// A path as the consent question shows it: one line, whatever it holds.
std::string shown(const std::string& path) { return strfmt::EscapeControls(path); }

// The start of every elevated script: the programs it runs by name come
// from root's folders only (RootSearchPath, names from a fixed list), not
// from what sudo or the caller's environment left.
std::string scriptHead() {
  static const std::string head = "PATH='" + RootSearchPath() + "'\nexport PATH\n";
  return head;
}

// An elevated script that starts in the checked folder (kPinnedScriptHead)
// with the given arguments after it.
std::vector<std::string> pinnedScript(const char* body, const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> out = {"-c", scriptHead() + kPinnedScriptHead + body, "sh", dir};
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

// The error of a folder where no step with root rights may act by name.
Error changeableFolder(const std::string& dir) {
  return refusedForRoot(strfmt::Sprintf(
      "%s can be changed by an account other than root; no step with root rights acts in it by name", dir));
}

// Runs a prepared elevated script; status 5 is a folder that changed after
// the check, 6 one that another account can change. The outcome, for the
// callers that read more of it.
// A step that the terminal's or the system's signal ended: sudo ends
// itself with its child's signal, and the scripts' own trap with 128 and
// the signal's number.
Error endedBy(const proc::Outcome& res) {
  bool interrupted = false;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    interrupted = interrupted || res.signal == sig || res.exitCode == 128 + sig;
  }
  if (!interrupted || !res.err) return res.err;
  return Error::Make("interrupted (" + res.err.Message() + ")", {errInterrupted});
}

Error runPinned(const proc::Cmd& cmd, const std::string& path, const std::string& dir,
                proc::Outcome* outcome = nullptr) {
  auto res = proc::Run(cmd);
  Error err = res.exitCode == 5 ? movedMeanwhile(path) : res.exitCode == 6 ? changeableFolder(dir) : endedBy(res);
  if (outcome) *outcome = std::move(res);
  return err;
}

// The steps that write, read, link, make or remove by name act only in a
// folder that no account but root can change: seen before the question is
// asked, and checked again by the elevated script in the folder it holds.
Error requireRootsFolder(const RootTarget& where) {
  return where.facts.rootOnly ? Error{} : changeableFolder(where.dir);
}

// Tree removals may also act in a folder of the invoking account that only
// it can change: "rm -rf" never follows a link.
bool ownFolder(const RootTarget& where) {
  return where.facts.rootOnly || (where.facts.ownerOnly && where.facts.uid == getuid());
}
Error requireOwnFolder(const RootTarget& where) { return ownFolder(where) ? Error{} : changeableFolder(where.dir); }

Error confirmElevation(const std::string& reason) {
  if (elevationConfirmed) return {};
  if (elevationDeclined) return declined();
  if (!elevationPrompt) {
    elevationConfirmed = true;
    return {};
  }
  if (elevationPrompt(reason)) {
    elevationConfirmed = true;
    return {};
  }
  elevationDeclined = true;
  return declined();
}

// The folder and its missing ancestors, outermost first, each made 0755 by
// name ("mkdir -p" alone would leave the parents to the umask), from inside
// the last folder that exists.
const char* const kMkdirScript = "exec mkdir -p -m 0755 -- \"$@\"\n";

Error ensureDirPrivileged(const std::string& dir) {
  auto where = resolveForRoot(dir, true);
  if (!where) return where.error();
  if (auto err = requireRootsFolder(*where)) return err;
  std::vector<std::string> chain;
  std::string made = ".";
  for (const auto& part : strfmt::Split(where->rest, "/")) {
    if (part.empty()) continue;
    made += "/" + part;
    chain.push_back(made);
  }
  auto cmd = sudoStep("create the directory " + shown(dir), "sh", pinnedScript(kMkdirScript, where->dir, chain));
  if (!cmd) return cmd.error();
  return runPinned(*cmd, dir, where->dir);
}

// The elevated write: the bytes go to a fresh temporary file that mktemp
// makes in the target's folder, which then replaces the target in one step
// ("mv -T" never moves it into a folder). Paths reach sh as positional
// parameters, never as script text. After the pinned head: $1 the entry in
// the folder (past a folder only root can search, the rest of the path),
// $2 "hidden" in that case, $3 the mode of a new file, $4 "fixed" when that
// mode also replaces a file's own, $5 the owner to give the file
// ("uid:gid"; empty keeps the replaced file's), $6 the number of bytes. A
// writer killed while it feeds the bytes ends the input early, so only a
// temporary file of the whole size replaces the target. Command
// substitutions end with an "x" that is cut again, or a path ending in a
// line feed would lose it. A link at the entry was resolved by the check,
// so one there now came meanwhile; only where the check could not look is
// a link (of root's) followed. Anything but a regular file is refused.
//
// The temporary file is locked (flock) from its making until the script
// ends, as the in-process write locks its own; an interrupt removes it,
// and the temporary files of root's that no writer holds (a killed run's,
// whatever their age) go once a write succeeded. Without flock (a system
// that lacks it) only those older than an hour go.
const char* const kWriteScript =
    "t=./$1\n"
    "if [ -L \"$t\" ]; then\n"
    "  [ -n \"$2\" ] || exit 5\n"
    "  t=$(readlink -f -- \"$t\" && printf x) || exit 1; t=${t%?x}\n"
    "fi\n"
    "if [ -d \"$t\" ]; then exit 3; fi\n"
    "if [ -e \"$t\" ] && [ ! -f \"$t\" ]; then exit 4; fi\n"
    "dir=$(dirname -- \"$t\" && printf x) || exit 1\n"
    "dir=${dir%?x}\n"
    "locks=; command -v flock >/dev/null 2>&1 && locks=1\n"
    "tmp=\n"
    "trap '[ -z \"$tmp\" ] || rm -f -- \"$tmp\"; exit 130' INT\n"
    "trap '[ -z \"$tmp\" ] || rm -f -- \"$tmp\"; exit 143' TERM\n"
    "trap '[ -z \"$tmp\" ] || rm -f -- \"$tmp\"; exit 129' HUP\n"
    "n=0\n"
    "while :; do\n"
    "  tmp=$(mktemp -- \"$dir/.zun-tmp-XXXXXXXXXX\") || exit 1\n"
    "  [ -z \"$locks\" ] && break\n"
    "  command exec 9<\"$tmp\" && flock -x 9 || exit 1\n"
    // One that a tidying run took before the lock: another name.
    "  [ -f \"$tmp\" ] && break\n"
    "  n=$((n + 1)); [ $n -lt 100 ] || exit 1\n"
    "done\n"
    "if cat > \"$tmp\" && [ \"$(wc -c < \"$tmp\")\" -eq \"$6\" ] && sync -- \"$tmp\" &&\n"
    "  if [ -f \"$t\" ]; then chown --reference=\"$t\" -- \"$tmp\" && chmod --reference=\"$t\" -- \"$tmp\";\n"
    "  else chmod -- \"$3\" \"$tmp\"; fi &&\n"
    "  if [ -n \"$4\" ]; then chmod -- \"$3\" \"$tmp\"; fi &&\n"
    "  if [ -n \"$5\" ]; then chown -- \"$5\" \"$tmp\"; fi &&\n"
    "  mv -f -T -- \"$tmp\" \"$t\"\n"
    "then\n"
    "  tmp=\n"
    "  sync -- \"$dir\" || exit 1\n"
    "  if [ -n \"$locks\" ]; then\n"
    "    for f in \"$dir\"/.zun-tmp-*; do\n"
    "      [ -f \"$f\" ] && [ ! -L \"$f\" ] && [ -O \"$f\" ] || continue\n"
    "      flock -n -x \"$f\" rm -f -- \"$f\" 2>/dev/null\n"
    "    done\n"
    "  else\n"
    "    find \"$dir\" -maxdepth 1 -type f -name '.zun-tmp-*' -user \"$(id -u)\" -mmin +60 \\\n"
    "      -exec rm -f -- {} + 2>/dev/null\n"
    "  fi\n"
    "  exit 0\n"
    "fi\n"
    "rm -f -- \"$tmp\"\n"
    "exit 1\n";

std::string octal(uint32_t mode) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + (mode & 7)));
    mode >>= 3;
  } while (mode != 0);
  return "0" + out;
}

// cat's complaints reach the terminal, as a read by hand would show them.
const char* const kReadScript =
    "if [ -L \"./$1\" ] && [ -z \"$2\" ]; then exit 5; fi\n"
    "exec cat -- \"./$1\"\n";

Result<std::string> readFilePrivilegedFallback(const std::string& path) {
  auto where = resolveForRoot(path, true);
  if (!where) return Fail(where.error());
  if (auto err = requireRootsFolder(*where)) return Fail(err);
  auto cmd = sudoStep("read " + shown(path), "sh",
                      pinnedScript(kReadScript, where->dir, {where->rest, where->hidden ? "hidden" : ""}));
  if (!cmd) return Fail(cmd.error());
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Inherit;
  proc::Outcome res;
  if (auto err = runPinned(*cmd, path, where->dir, &res)) return Fail(err);
  return std::move(res.out);
}

// The end of a file (a log) of at most $3 bytes; tail's complaints reach
// the terminal, as a read by hand would show them.
const char* const kTailScript =
    "if [ -L \"./$1\" ] && [ -z \"$2\" ]; then exit 5; fi\n"
    "exec tail -c \"$3\" -- \"./$1\"\n";

// rm acts on the entry itself, never on what a link there points to; the
// removal of trees takes the invoking account's uid, then (folder, entry)
// pairs.
const char* const kRemoveScript = "exec rm -f -- \"./$1\"\n";
const char* const kRemoveTreesScript =
    "me=$1\n"
    "shift\n"
    "st=0\n"
    "while [ $# -ge 2 ]; do\n"
    "  (pin \"$1\" \"$me\" && rm -rf -- \"./$2\") || st=1\n"
    "  shift 2\n"
    "done\n"
    "exit $st\n";
// The owner of a folder changes from inside it: the shell stands in the
// entry itself, checked to be that folder, and "chown ." names nothing an
// account could swap. Any other entry goes by name with "chown -h", which
// changes a link itself and follows none. Either changes only an entry
// that still has the owner the check saw ($3, "--from"; none where the
// check could not look).
const char* const kChownScript =
    "if [ -d \"./$1\" ] && [ ! -L \"./$1\" ]; then\n"
    "  case $top in /) top= ;; esac\n"
    "  pin \"$top/$1\" any || exit\n"
    "  exec chown ${3:+--from=\"$3\"} -- \"$2\" .\n"
    "fi\n"
    "exec chown -h ${3:+--from=\"$3\"} -- \"$2\" \"./$1\"\n";

Error removeFilePrivilegedFallback(const std::string& path) {
  auto where = resolveForRoot(path, false);
  if (!where) return where.error();
  if (auto err = requireRootsFolder(*where)) return err;
  auto cmd = sudoStep("remove " + shown(path), "sh", pinnedScript(kRemoveScript, where->dir, {where->rest}));
  if (!cmd) return cmd.error();
  return runPinned(*cmd, path, where->dir);
}

// "-T": a folder at the entry is an error, never a place to link into.
const char* const kLinkScript = "exec ln -sfT -- \"$2\" \"./$1\"\n";

// The elevated change of an entry's owner, after the walk to its folder:
// in a folder of root's or of the invoking account's own, as the pin
// checks again; in a folder another account can change (php-fpm's socket
// folder belongs to the web server's account) only an entry that is not
// root's, and only while it still has the owner seen here, so that nothing
// of root's put there meanwhile changes hands.
Result<proc::Cmd> chownCommand(const std::string& path, uint32_t uid, uint32_t gid, std::string* dir) {
  auto where = resolveForRoot(path, false);
  if (!where) return Fail(where.error());
  *dir = where->dir;
  std::string pin = where->facts.rootOnly ? "" : std::to_string(getuid());
  std::string from;
  if (!where->hidden) {
    struct stat st {};
    if (!where->entry.valid() || fstat(where->entry.get(), &st) != 0) {
      return Fail(errors::PathError("chown", path, where->entry.valid() ? errno : ENOENT));
    }
    if (!ownFolder(*where)) {
      if (st.st_uid == 0 || (S_ISREG(st.st_mode) && st.st_nlink != 1)) return Fail(changeableFolder(where->dir));
      pin = "any";
    }
    from = strfmt::Sprintf("%d:%d", st.st_uid, st.st_gid);
  }
  std::vector<std::string> args = {"-c",
                                   scriptHead() + kOwnPinnedScriptHead + kChownScript,
                                   "sh",
                                   where->dir,
                                   pin,
                                   where->rest,
                                   strfmt::Sprintf("%d:%d", uid, gid),
                                   from};
  return sudoStep("change the owner of " + shown(path), "sh", args);
}

// With root rights: the owner of the entry changes through a descriptor of
// the entry itself, which the walk opened from the folder it holds. In a
// folder another account can change, a file with a second link (which that
// account may have made to a file of root's) is not given away, nor a file
// of root's: that account may have removed its second name after the walk
// opened it, and what root writes there is handed over as it is made.
Error chownForRoot(const std::string& path, uint32_t uid, uint32_t gid) {
  auto where = resolveForRoot(path, false);
  if (!where) return Errorf("cannot chown %s: %w", path, where.error());
  if (!where->entry.valid()) return errors::PathError("chown", path, ENOENT);
  struct stat st {};
  if (fstat(where->entry.get(), &st) != 0) return errors::PathError("chown", path, errno);
  if (S_ISREG(st.st_mode) && st.st_nlink != 1 && !where->facts.rootOnly) {
    return Errorf("cannot chown %s: %w", path,
                  refusedForRoot(strfmt::Sprintf("%s has more than one link, in a folder a non-root account can "
                                                 "change; root rights never give it away",
                                                 path)));
  }
  if (S_ISREG(st.st_mode) && st.st_uid == 0 && uid != 0 && !where->facts.rootOnly) {
    return Errorf("cannot chown %s: %w", path,
                  refusedForRoot(strfmt::Sprintf("%s is root's, in a folder a non-root account can change; root "
                                                 "rights never give it away",
                                                 path)));
  }
  int rc;
  do {
    rc = fchownat(where->entry.get(), "", uid, gid, AT_EMPTY_PATH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::PathError("chown", path, errno);
  return {};
}

bool isAbsentError(int e) { return e == ENOENT || e == ENOTDIR; }

bool isLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The file a write lands in: a symbolic link is followed to its target
// (which may not exist yet), so the link itself stays a link.
Result<std::string> writeTarget(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return Fail(errors::PathError("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    auto read = readLinkAt(AT_FDCWD, cur, cur);
    if (!read) return Fail(read.error());
    std::string target = std::move(*read);
    if (target.empty()) return Fail(errors::PathError("readlink", cur, ENOENT));
    // Relative to the link's folder, as the kernel reads it (no lexical
    // cleaning, which would differ across linked folders).
    size_t slash = cur.rfind('/');
    cur = target.front() == '/' || slash == std::string::npos ? target : cur.substr(0, slash + 1) + target;
  }
  return Fail(errors::PathError("open", path, ELOOP));
}

// What a write replaces: nothing, or a regular file.
struct Replaced {
  bool exists = false;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The entry name in the folder open at dirFd; a link there is refused when
// the walk resolved every link (a link came meanwhile).
Result<Replaced> examineTarget(int dirFd, const std::string& name, const std::string& target, bool noLink) {
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, noLink ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    if (errno == ENOENT) return Replaced{};
    return Fail(errors::PathError("stat", target, errno));
  }
  if (S_ISLNK(st.st_mode)) return Fail(movedMeanwhile(target));
  if (S_ISDIR(st.st_mode)) return Fail(errors::PathError("open", target, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(target));
  return Replaced{true, static_cast<uint32_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Removes the temporary file name in the folder open at dirFd when no
// write holds it: its writer keeps it locked from its creation until it is
// renamed, and a killed writer's lock went with it. The lock taken here is
// held while the file goes (a writer that meets it then makes another).
// Where the file system has no locks, only a file older than an hour goes.
void removeIfUnheld(int dirFd, const char* name, time_t modified) {
  int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  bool unheld = flock(fd, LOCK_EX | LOCK_NB) == 0 ||
                (errno != EWOULDBLOCK && errno != EINTR && modified < time(nullptr) - 3600);
  struct stat held {}, now {};
  if (unheld && fstat(fd, &held) == 0 && fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
    unlinkat(dirFd, name, 0);
  }
  close(fd);
}

// Removes this writer's ".zun-tmp-*" files in the folder open at fd that
// no write holds: left by a run killed before its rename. Other accounts'
// are theirs.
void removeStaleTemporaries(int fd) {
  auto entries = ListFolderAt(fd, ".");
  if (!entries) return;
  uid_t me = geteuid();
  for (const auto& e : *entries) {
    if (!e.name.starts_with(".zun-tmp-")) continue;
    struct stat st {};
    if (fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me) removeIfUnheld(fd, e.name.c_str(), st.st_mtim.tv_sec);
  }
}

// Syncs the folder open at dirFd so the rename survives a power loss, then
// tidies it.
Error settleFolder(int dirFd, const std::string& dir) {
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A folder that may be written but not read cannot be synced; the
    // write itself is done.
    if (errors::IsPermissionErrno(errno)) return {};
    return errors::PathError("open", dir, errno);
  }
  if (fsync(fd) != 0 && errno != EINVAL) {
    int e = errno;
    close(fd);
    return errors::PathError("sync", dir, e);
  }
  removeStaleTemporaries(fd);
  close(fd);
  return {};
}

// The folder a write goes into, held open, and the entry's name there.
struct WriteFolder {
  std::string dir;
  std::string name;
  Fd fd;
  bool pinned = false;  // reached with root rights: no link of another's on the way
  FolderFacts facts;    // with root rights: who may change the folder
};

Error openWriteFolder(const std::string& path, WriteFolder* out) {
  if (geteuid() == 0) {
    auto where = resolveForRoot(path, true);
    if (!where) return where.error();
    out->pinned = true;
    if (where->hidden || where->rest.find('/') == std::string::npos) {
      out->dir = where->dir;
      out->name = where->rest;
      out->facts = where->facts;
      out->fd = std::move(where->fd);
      return {};
    }
    // Folders still to make first, from the folder the walk holds.
    std::string parent = pathutil::Dir(where->rest);
    auto made = makeFoldersAt(std::move(where->fd), where->dir, parent, 0755, &out->facts);
    if (!made) return made.error();
    out->dir = pathutil::Join({where->dir, parent});
    out->name = pathutil::Base(where->rest);
    out->fd = std::move(*made);
    return {};
  }
  auto target = writeTarget(path);
  if (!target) return target.error();
  if (auto err = EnsureDir(pathutil::Dir(*target))) return err;
  // Split as written (the kernel resolves a ".." after a linked folder in
  // that folder, not lexically).
  size_t slash = target->rfind('/');
  out->dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target->substr(0, slash);
  out->name = slash == std::string::npos ? *target : target->substr(slash + 1);
  if (out->name.empty()) return errors::PathError("open", path, EISDIR);
  out->fd = Fd(open(out->dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out->fd.valid()) return errors::PathError("open", out->dir, errno);
  return {};
}

// A program of root's steps by name, looked up once per run.
std::string rootProgramOnce(const std::string& name) {
  static std::map<std::string, std::string> found;
  auto it = found.find(name);
  if (it == found.end()) it = found.emplace(name, RootProgram(name)).first;
  return it->second;
}

// The program a step with root rights runs, by its absolute path: a name
// is found in folders only root can change (never through the operator's
// search path, where another account may put one first); a path must be
// one that root may run.
Result<std::string> programForRoot(const std::string& program) {
  if (program.find('/') == std::string::npos) {
    std::string path = rootProgramOnce(program);
    if (path.empty()) {
      return Fail(refusedForRoot(strfmt::Sprintf(
          "no %s that only root can change was found; zun runs nothing with root rights that another account "
          "could change",
          program)));
    }
    return path;
  }
  if (!RootMayRun(program)) {
    return Fail(refusedForRoot(strfmt::Sprintf(
        "%s is no program that only root can change; zun does not run it with root rights", program)));
  }
  return program;
}

Result<proc::Cmd> sudoStep(const std::string& step, const std::string& program, const std::vector<std::string>& args) {
  auto path = programForRoot(program);
  if (!path) return Fail(path.error());
  proc::Cmd cmd;
  if (IsRoot()) {
    cmd.program = *path;
    cmd.args = args;
    return cmd;
  }
  // sudo itself as well: one first on the operator's search path would be
  // handed every step, and any password typed.
  auto sudo = programForRoot("sudo");
  if (!sudo) return Fail(sudo.error());
  if (auto err = confirmElevation(step + " with elevated (sudo) privileges")) return Fail(err);
  cmd.program = *sudo;
  cmd.args.push_back(*path);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace

Error AtomicWrite(const std::string& path, std::string_view data, const WriteSpec& spec) {
  WriteFolder folder;
  if (auto err = openWriteFolder(path, &folder)) return err;
  std::string target = pathutil::Join({folder.dir, folder.name});
  auto old = examineTarget(folder.fd.get(), folder.name, target, folder.pinned);
  if (!old) return old.error();

  // The temporary file is locked from its creation until its rename (its
  // descriptor stays open until then): removeStaleTemporaries leaves it
  // alone while this write runs. One that a tidying run removed between
  // its creation and the lock has no link left; another name is taken.
  std::string tmpName, tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmpName = ".zun-tmp-" + randomSuffix();
    tmp = pathutil::Join({folder.dir, tmpName});
    fd = openat(folder.fd.get(), tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    // Where the file system has no locks the write goes on without one.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) break;
    close(fd);
    fd = -1;
    errno = EEXIST;
  }
  if (fd < 0) return errors::PathError("open", tmp, errno);

  auto fail = [&](Error err) {
    if (fd >= 0) close(fd);
    unlinkat(folder.fd.get(), tmpName.c_str(), 0);
    return err;
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errors::PathError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail(errors::PathError("sync", tmp, errno));
  // What root writes in another account's folder is that account's: it
  // could replace the file anyway, and a file of root's there would stop
  // its own runs. Elsewhere a rewrite keeps the owner of what it replaces.
  // Only root may give a file away; anyone else keeps at least the group
  // where it can.
  bool keepOwner = old->exists && !(spec.operatorOwned && !IsRoot());
  if (folder.pinned && folder.facts.uid != 0) {
    if (fchown(fd, folder.facts.uid, folder.facts.gid) != 0) return fail(errors::PathError("chown", tmp, errno));
  } else if (keepOwner && (old->uid != geteuid() || old->gid != getegid())) {
    if (fchown(fd, old->uid, old->gid) != 0) {
      if (IsRoot()) return fail(errors::PathError("chown", tmp, errno));
      if (fchown(fd, static_cast<uid_t>(-1), old->gid) != 0) {
        // Not a member of that group: the file becomes the writer's.
      }
    }
  }
  uint32_t mode = old->exists && !spec.fixedMode ? old->mode : spec.mode;
  if (fchmod(fd, mode) != 0) return fail(errors::PathError("chmod", tmp, errno));
  // A second descriptor holds the lock past the close (which may report a
  // failed write) until the rename is done.
  int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return fail(errors::PathError("open", tmp, errno));
  int rc = close(fd);
  fd = held;
  if (rc != 0) return fail(errors::PathError("close", tmp, errno));
  if (renameat(folder.fd.get(), tmpName.c_str(), folder.fd.get(), folder.name.c_str()) != 0) {
    return fail(errors::LinkError("rename", tmp, target, errno));
  }
  close(held);
  return settleFolder(folder.fd.get(), folder.dir);
}

Error WriteElevated(const std::string& path, std::string_view data, const WriteSpec& spec) {
  auto where = resolveForRoot(path, true);
  if (!where) return where.error();
  if (auto err = requireRootsFolder(*where)) return err;
  std::string owner = spec.operatorOwned ? strfmt::Sprintf("%d:%d", getuid(), getgid()) : "";
  auto cmd = sudoStep("write " + shown(path), "sh",
                      pinnedScript(kWriteScript, where->dir,
                                   {where->rest, where->hidden ? "hidden" : "", octal(spec.mode),
                                    spec.fixedMode ? "fixed" : "", owner, std::to_string(data.size())}));
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Bytes;
  cmd->input = std::string(data);
  proc::Outcome res;
  Error err = runPinned(*cmd, path, where->dir, &res);
  if (res.exitCode == 3) return errors::PathError("open", path, EISDIR);
  if (res.exitCode == 4) return NotRegular(path);
  return err;
}

void SetElevationPrompt(std::function<bool(const std::string&)> prompt) {
  elevationPrompt = std::move(prompt);
}

bool IsSudoElevated() {
  const char* user = getenv("SUDO_USER");
  return geteuid() == 0 && user && *user;
}
bool IsRoot() { return geteuid() == 0; }
bool IsElevated() { return geteuid() == 0; }

Result<proc::Cmd> SudoCommand(const std::string& program, const std::vector<std::string>& args) {
  return sudoStep(strfmt::Sprintf("run '%s'", program), program, args);
}

// A tmpfs over each folder named, then the command: $1 is mount, $2 the
// number of folders, the folders, then the command's words.
const char* const kIsolatedScript =
    "m=$1; n=$2; shift 2\n"
    "while [ \"$n\" -gt 0 ]; do\n"
    "  \"$m\" -t tmpfs -o mode=0755,size=16m zun-private \"$1\" || exit 125\n"
    "  shift; n=$((n - 1))\n"
    "done\n"
    "exec \"$@\"\n";

Result<proc::Cmd> SudoCommandIsolated(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& folders) {
  std::string unshare = RootProgram("unshare"), sh = RootProgram("sh"), mount = RootProgram("mount");
  if (unshare.empty() || sh.empty() || mount.empty()) {
    return Fail(Errorf("no unshare, sh or mount that only root can change was found (util-linux installs them); "
                       "%s is not run, as it would leave its files behind",
                       program));
  }
  std::vector<std::string> words = {"--mount", "--propagation", "private", "--", sh, "-c", kIsolatedScript, "sh",
                                    mount, std::to_string(folders.size())};
  words.insert(words.end(), folders.begin(), folders.end());
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return SudoCommand(unshare, words);
}

Error ConfirmElevation(const std::string& step) {
  if (IsRoot()) return {};
  return confirmElevation(step + " with elevated (sudo) privileges");
}

Error ConfirmElevationAnew(const std::string& step) {
  if (IsRoot()) return {};
  if (!elevationConfirmed || !elevationPrompt) return ConfirmElevation(step);
  if (elevationPrompt(step + " with elevated (sudo) privileges")) return {};
  elevationConfirmed = false;
  elevationDeclined = true;
  return declined();
}

Error EnsureDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // Anything else there fails in MkdirAll as "not a directory".
    return MkdirAll(dir, 0755);
  }
  if (geteuid() == 0) {
    // Root makes folders only where no other account's link leads it, each
    // from the folder before, held open.
    Error err = MkdirAll(dir, 0755);
    if (errors::Is(err, errRefusedForRoot)) return Errorf("cannot create directory %s: %w", dir, err);
    return err;
  }
  Error err = MkdirAll(dir, 0755);
  if (!err) return {};
  if (!errors::IsPermission(err)) return err;
  if (auto e = ensureDirPrivileged(dir)) {
    if (errors::Is(e, errRefusedForRoot)) return e;
    return Errorf("cannot create directory %s: %w", dir, e);
  }
  return {};
}

namespace {

// The whole file: a run that is root itself reads it through the walk
// (OpenRegular), an ordinary run as it is.
Result<std::string> readWhole(const std::string& path) {
  Fd fd;
  if (geteuid() == 0) {
    auto opened = OpenRegular(path);
    if (!opened) return Fail(opened.error());
    fd = Fd(*opened);
  } else {
    fd = Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Fail(errors::PathError("open", path, errno));
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

Result<std::string> ReadFilePrivileged(const std::string& path) {
  // Root reads through the walk, never through another account's link.
  auto data = readWhole(path);
  if (data) return data;
  if (!errors::IsPermission(data.error())) return data;
  auto elevated = readFilePrivilegedFallback(path);
  if (!elevated) {
    if (SudoCannotMend(elevated.error())) return Fail(Errorf("cannot read %s: %w", path, elevated.error()));
    return Fail(Errorf("cannot read %s: %w (%s)", path, elevated.error(), kElevationHint));
  }
  return elevated;
}

Result<std::string> ReadTailPrivileged(const std::string& path, size_t maxBytes) {
  auto where = resolveForRoot(path, true);
  if (!where) return Fail(where.error());
  if (auto err = requireRootsFolder(*where)) return Fail(err);
  auto cmd = sudoStep("read the end of " + shown(path), "sh",
                      pinnedScript(kTailScript, where->dir,
                                   {where->rest, where->hidden ? "hidden" : "", std::to_string(maxBytes)}));
  if (!cmd) return Fail(cmd.error());
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Inherit;
  cmd->keepLast = maxBytes;
  proc::Outcome res;
  if (auto err = runPinned(*cmd, path, where->dir, &res)) return Fail(Errorf("cannot read %s: %w", path, err));
  return std::move(res.out);
}

Error SymlinkElevated(const std::string& target, const std::string& link) {
  auto where = resolveForRoot(link, false);
  if (!where) return where.error();
  if (geteuid() == 0) {
    // "ln -sfT" from the folder held: the new link is made beside the
    // entry and takes its place in one step; a folder there stays.
    if (where->rest.find('/') != std::string::npos) return errors::LinkError("symlink", target, link, ENOENT);
    std::string tmp = ".zun-tmp-" + randomSuffix();
    if (symlinkat(target.c_str(), where->fd.get(), tmp.c_str()) != 0) {
      return errors::LinkError("symlink", target, link, errno);
    }
    if (renameat(where->fd.get(), tmp.c_str(), where->fd.get(), where->rest.c_str()) != 0) {
      int e = errno;
      unlinkat(where->fd.get(), tmp.c_str(), 0);
      return errors::LinkError("symlink", target, link, e);
    }
    return {};
  }
  if (auto err = requireRootsFolder(*where)) return err;
  auto cmd = sudoStep("link " + shown(link) + " to " + shown(target), "sh",
                      pinnedScript(kLinkScript, where->dir, {where->rest, target}));
  if (!cmd) return cmd.error();
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  return runPinned(*cmd, link, where->dir);
}

namespace {

Error removeElevated(const std::string& path) {
  if (auto err = removeFilePrivilegedFallback(path)) {
    if (SudoCannotMend(err)) return Errorf("cannot remove %s: %w", path, err);
    return Errorf("cannot remove %s: %w (%s)", path, err, kElevationHint);
  }
  return {};
}

}  // namespace

Error RemoveFilePrivileged(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (isAbsentError(e)) return {};
    if (!errors::IsPermissionErrno(e)) return errors::PathError("remove", path, e);
    // The entry cannot be examined (an unsearchable folder): only the
    // elevated removal can tell, and rm -f succeeds when nothing is there.
    return removeElevated(path);
  }
  if (geteuid() == 0) {
    // The entry's name in the folder the walk holds.
    auto where = resolveForRoot(path, false);
    if (!where) return Errorf("cannot remove %s: %w", path, where.error());
    if (!where->entry.valid()) return {};
    if (unlinkat(where->fd.get(), where->rest.c_str(), 0) == 0 || errno == ENOENT) return {};
    return errors::PathError("remove", path, errno);
  }
  if (unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (!errors::IsPermissionErrno(e)) return errors::PathError("remove", path, e);
  if (auto err = removeElevated(path)) return err;
  if (lstat(path.c_str(), &st) == 0) {
    return Errorf("cannot remove %s: %s (%s)", path, "the file is still there", kElevationHint);
  }
  return {};
}

TreeRemoval RemoveTreesPrivileged(const std::vector<std::string>& paths) {
  std::vector<std::vector<Leftover>> left;
  // The elevated removal's arguments: the checked folder and entry of each
  // path that was refused for lack of permission.
  std::vector<std::string> pairs;
  std::vector<std::string> refused;
  Error notFollowed;
  for (const auto& p : paths) {
    // With root rights RemoveTree itself works from the folder the walk
    // holds.
    left.push_back(RemoveTree(p));
    if (geteuid() == 0) continue;
    bool permission = std::any_of(left.back().begin(), left.back().end(),
                                  [](const Leftover& l) { return errors::IsPermission(l.err); });
    if (!permission) continue;
    auto where = resolveForRoot(p, false);
    Error err = where ? requireOwnFolder(*where) : where.error();
    if (err) {
      if (!notFollowed) notFollowed = err;
      continue;
    }
    refused.push_back(p);
    pairs.push_back(where->dir);
    pairs.push_back(where->rest);
  }
  TreeRemoval out;
  if (!refused.empty()) {
    std::string step = "remove";
    for (size_t i = 0; i < refused.size(); ++i) step += (i == 0 ? " " : ", ") + shown(refused[i]);
    std::vector<std::string> args = {"-c", scriptHead() + kPinFunction + kRemoveTreesScript, "sh",
                                     std::to_string(getuid())};
    args.insert(args.end(), pairs.begin(), pairs.end());
    auto cmd = sudoStep(step, "sh", args);
    out.elevated = cmd ? endedBy(proc::Run(*cmd)) : cmd.error();
    // What is there now decides, whatever the elevated step reported.
    for (size_t i = 0; i < paths.size(); ++i) {
      if (std::find(refused.begin(), refused.end(), paths[i]) != refused.end()) left[i] = RemoveTree(paths[i]);
    }
  }
  if (!out.elevated) out.elevated = notFollowed;
  for (auto& l : left) out.left.insert(out.left.end(), l.begin(), l.end());
  std::sort(out.left.begin(), out.left.end(), [](const Leftover& a, const Leftover& b) { return a.path < b.path; });
  return out;
}

bool IsWritableDir(const std::string& dir) {
  // The probe is made new in the folder held, never through a link: with
  // root rights the folder is reached by the walk, and a link planted
  // under the probe's name (to /etc/nologin, say) is never followed.
  Fd folder;
  if (geteuid() == 0) {
    auto held = openFolderForRoot(dir, false);
    if (!held) return false;
    folder = std::move(*held);
  } else {
    folder = Fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return false;
  }
  const char* probe = ".zun-write-test";
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = openat(folder.get(), probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      unlinkat(folder.get(), probe, 0);
      return true;
    }
    if (errno != EEXIST) return false;
    // What a stopped probe left, or anything planted under its name: the
    // entry itself goes (a link, never its target), then the probe again.
    struct stat st {};
    if (fstatat(folder.get(), probe, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
    if (unlinkat(folder.get(), probe, 0) != 0) return false;
  }
  return false;
}

Error Chown(const std::string& path, uint32_t uid, uint32_t gid) {
  if (isLink(path)) return Errorf("cannot chown %s: it is a symbolic link", path);
  if (geteuid() == 0) return chownForRoot(path, uid, gid);
  int rc;
  do {
    rc = lchown(path.c_str(), uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  int e = errno;
  if (!errors::IsPermissionErrno(e)) return errors::PathError("chown", path, e);
  std::string dir;
  auto cmd = chownCommand(path, uid, gid, &dir);
  if (!cmd) return cmd.error();
  return runPinned(*cmd, path, dir);
}

Error ClaimOwnership(const std::string& dir) {
  if (IsWritableDir(dir)) return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) {
    // Handing over a link's target (it may be /etc) is never the intent.
    if (S_ISLNK(st.st_mode)) return Errorf("cannot chown %s to the current user: it is a symbolic link", dir);
  } else if (!errors::IsPermissionErrno(errno)) {
    return Errorf("cannot chown %s to the current user: %w", dir, errors::PathError("lstat", dir, errno));
  }
  std::string folder;
  auto cmd = chownCommand(dir, getuid(), getgid(), &folder);
  if (!cmd) {
    if (SudoCannotMend(cmd.error())) return Errorf("cannot chown %s to the current user: %w", dir, cmd.error());
    return cmd.error();
  }
  if (auto err = runPinned(*cmd, dir, folder)) {
    if (SudoCannotMend(err)) return Errorf("cannot chown %s to the current user: %w", dir, err);
    return Errorf("cannot chown %s to the current user: %w (%s)", dir, err, kElevationHint);
  }
  return {};
}

namespace {

// Search on the folder the script stands in: the one the walk checked,
// entered without a link on the way (pin), and named only as ".".
const char* const kSetfaclGrantScript = "pin \"$1\" any || exit\nexec \"$2\" -m \"$3\" -- .\n";
const char* const kChmodGrantScript = "pin \"$1\" any || exit\nexec chmod o+x -- .\n";

Error runGrant(const std::string& step, const char* body, const std::string& folder, std::vector<std::string> args) {
  std::vector<std::string> words = {"-c", scriptHead() + kPinFunction + body, "sh"};
  words.insert(words.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto cmd = sudoStep(step, "sh", words);
  if (!cmd) return cmd.error();
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Merge;
  cmd->keepLast = 64 << 10;
  auto res = proc::Run(*cmd);
  if (res.exitCode == 5) return movedMeanwhile(folder);
  if (res.err && !strfmt::TrimSpace(res.out).empty()) return Errorf("%s: %w", strfmt::TrimSpace(res.out), res.err);
  return res.err;
}

}  // namespace

Error GrantSearch(const std::string& folder, const std::string& account, bool byACL) {
  // The folder the operator was asked about, and nothing a link put in its
  // place since: a folder reached by the walk now, and the very one the
  // script stands in once the consent is given.
  auto where = resolveForRoot(folder, false);
  if (!where) return where.error();
  struct stat st {};
  if (!where->entry.valid() || fstat(where->entry.get(), &st) != 0) return errors::PathError("stat", folder, ENOENT);
  if (S_ISLNK(st.st_mode)) return movedMeanwhile(folder);
  if (!S_ISDIR(st.st_mode)) return errors::PathError("chmod", folder, ENOTDIR);
  std::string held = where->dir == "/" ? "/" + where->rest : where->dir + "/" + where->rest;
  Error viaACL;
  if (byACL) {
    // Only a setfacl that no other account can change, wherever the
    // search path puts another.
    std::string setfacl = RootProgram("setfacl");
    viaACL = setfacl.empty()
                 ? Errorf("setfacl not found where only root can change it")
                 : runGrant("run '" + shown(setfacl) + "'", kSetfaclGrantScript, folder,
                            {held, setfacl, "u:" + account + ":x"});
    if (!viaACL) return {};
  }
  // A file system without access lists: search rights for every account.
  Error viaMode = runGrant("run 'chmod'", kChmodGrantScript, folder, {held});
  if (viaMode && viaACL) return Errorf("%s (setfacl: %s)", viaMode, viaACL);
  return viaMode;
}

Error GiveTo(const std::string& path, uint32_t uid, uint32_t gid, const std::string& user) {
  // Changing the link itself would not change what it points to, and the
  // target is not this path's to hand over.
  if (isLink(path)) return Errorf("cannot chown %s to %s: it is a symbolic link", path, user);
  if (geteuid() == 0) return chownForRoot(path, uid, gid);
  std::string dir;
  auto cmd = chownCommand(path, uid, gid, &dir);
  if (!cmd) {
    if (SudoCannotMend(cmd.error())) return Errorf("cannot chown %s to %s: %w", path, user, cmd.error());
    return cmd.error();
  }
  if (auto err = runPinned(*cmd, path, dir)) {
    if (SudoCannotMend(err)) return Errorf("cannot chown %s to %s: %w", path, user, err);
    return Errorf("cannot chown %s to %s: %w (%s)", path, user, err, kElevationHint);
  }
  return {};
}

}  // namespace zun::rootstep
