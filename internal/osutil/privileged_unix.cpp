// Atomic writes, the sudo fallbacks, ownership and the run's one consent
// question on unix systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "osutil.h"
#include "pathutil/pathutil.h"
#include "rootpath_unix.h"

namespace zun::osutil {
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

// An elevated script that starts in the checked folder (kPinnedScriptHead)
// with the given arguments after it.
std::vector<std::string> pinnedScript(const char* body, const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> out = {"-c", std::string(kPinnedScriptHead) + body, "sh", dir};
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

// Runs a prepared elevated script; status 5 is a folder that changed after
// the check. The outcome, for the callers that read more of it.
Error runPinned(const proc::Cmd& cmd, const std::string& path, proc::Outcome* outcome = nullptr) {
  auto res = proc::Run(cmd);
  Error err = res.exitCode == 5 ? movedMeanwhile(path) : res.err;
  if (outcome) *outcome = std::move(res);
  return err;
}

// Something other than a folder or a regular file where a file is written.
const Error errNotRegular = errors::New("not a regular file");
Error notRegular(const std::string& path) { return Errorf("open %s: %w", path, errNotRegular); }
// A write onto something that is not a file: no elevation changes that.
bool isWrongKind(const Error& err) { return errors::IsErrno(err, EISDIR) || errors::Is(err, errNotRegular); }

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

bool isPermission(int e) { return e == EACCES || e == EPERM; }

// The folder and its missing ancestors, outermost first, each made 0755 by
// name ("mkdir -p" alone would leave the parents to the umask), from inside
// the last folder that exists.
const char* const kMkdirScript = "exec mkdir -p -m 0755 -- \"$@\"\n";

Error ensureDirPrivileged(const std::string& dir) {
  auto where = resolveForRoot(dir, true);
  if (!where) return where.error();
  std::vector<std::string> chain;
  std::string made = ".";
  for (const auto& part : strfmt::Split(where->rest, "/")) {
    if (part.empty()) continue;
    made += "/" + part;
    chain.push_back(made);
  }
  auto cmd = sudoStep("create the directory " + shown(dir), "sh", pinnedScript(kMkdirScript, where->dir, chain));
  if (!cmd) return cmd.error();
  return runPinned(*cmd, dir);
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
    "tmp=$(mktemp -- \"$dir/.zun-tmp-XXXXXXXXXX\") || exit 1\n"
    "if cat > \"$tmp\" && [ \"$(wc -c < \"$tmp\")\" -eq \"$6\" ] && sync -- \"$tmp\" &&\n"
    "  if [ -f \"$t\" ]; then chown --reference=\"$t\" -- \"$tmp\" && chmod --reference=\"$t\" -- \"$tmp\";\n"
    "  else chmod -- \"$3\" \"$tmp\"; fi &&\n"
    "  if [ -n \"$4\" ]; then chmod -- \"$3\" \"$tmp\"; fi &&\n"
    "  if [ -n \"$5\" ]; then chown -- \"$5\" \"$tmp\"; fi &&\n"
    "  mv -f -T -- \"$tmp\" \"$t\"\n"
    "then\n"
    "  sync -- \"$dir\" || exit 1\n"
    "  find \"$dir\" -maxdepth 1 -type f -name '.zun-tmp-*' -user \"$(id -u)\" -mmin +60 \\\n"
    "    -exec rm -f -- {} + 2>/dev/null\n"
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

Error writeFilePrivilegedFallback(const std::string& path, std::string_view data, const WriteSpec& spec) {
  auto where = resolveForRoot(path, true);
  if (!where) return where.error();
  std::string owner = spec.operatorOwned ? strfmt::Sprintf("%d:%d", getuid(), getgid()) : "";
  auto cmd = sudoStep("write " + shown(path), "sh",
                      pinnedScript(kWriteScript, where->dir,
                                   {where->rest, where->hidden ? "hidden" : "", octal(spec.mode),
                                    spec.fixedMode ? "fixed" : "", owner, std::to_string(data.size())}));
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Bytes;
  cmd->input = std::string(data);
  proc::Outcome res;
  Error err = runPinned(*cmd, path, &res);
  if (res.exitCode == 3) return errors::PathError("open", path, EISDIR);
  if (res.exitCode == 4) return notRegular(path);
  return err;
}

// cat's complaints reach the terminal, as a read by hand would show them.
const char* const kReadScript =
    "if [ -L \"./$1\" ] && [ -z \"$2\" ]; then exit 5; fi\n"
    "exec cat -- \"./$1\"\n";

Result<std::string> readFilePrivilegedFallback(const std::string& path) {
  auto where = resolveForRoot(path, true);
  if (!where) return Fail(where.error());
  auto cmd = sudoStep("read " + shown(path), "sh",
                      pinnedScript(kReadScript, where->dir, {where->rest, where->hidden ? "hidden" : ""}));
  if (!cmd) return Fail(cmd.error());
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Inherit;
  proc::Outcome res;
  if (auto err = runPinned(*cmd, path, &res)) return Fail(err);
  return std::move(res.out);
}

// rm and "chown -h" act on the entry itself, never on what a link there
// points to; the removal of trees takes (folder, entry) pairs.
const char* const kRemoveScript = "exec rm -f -- \"./$1\"\n";
const char* const kChownScript = "exec chown -h -- \"$2\" \"./$1\"\n";
const char* const kRemoveTreesScript =
    "st=0\n"
    "while [ $# -ge 2 ]; do\n"
    "  (pin \"$1\" && rm -rf -- \"./$2\") || st=1\n"
    "  shift 2\n"
    "done\n"
    "exit $st\n";

Error removeFilePrivilegedFallback(const std::string& path) {
  auto where = resolveForRoot(path, false);
  if (!where) return where.error();
  auto cmd = sudoStep("remove " + shown(path), "sh", pinnedScript(kRemoveScript, where->dir, {where->rest}));
  if (!cmd) return cmd.error();
  return runPinned(*cmd, path);
}

// "-T": a folder at the entry is an error, never a place to link into.
const char* const kLinkScript = "exec ln -sfT -- \"$2\" \"./$1\"\n";

// The elevated "chown -h" of the entry, after the walk to its folder.
Result<proc::Cmd> chownCommand(const std::string& path, uint32_t uid, uint32_t gid) {
  auto where = resolveForRoot(path, false);
  if (!where) return Fail(where.error());
  return sudoStep("change the owner of " + shown(path), "sh",
                  pinnedScript(kChownScript, where->dir, {where->rest, strfmt::Sprintf("%d:%d", uid, gid)}));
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
    std::string target(static_cast<size_t>(st.st_size) + 256, '\0');
    ssize_t n = readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return Fail(errors::PathError("readlink", cur, errno));
    if (static_cast<size_t>(n) == target.size()) return Fail(errors::PathError("readlink", cur, ENAMETOOLONG));
    target.resize(static_cast<size_t>(n));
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
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(target));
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
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  DIR* d = fdopendir(own);
  if (!d) {
    close(own);
    return;
  }
  uid_t me = geteuid();
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(".zun-tmp-")) continue;
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me) removeIfUnheld(fd, e->d_name, st.st_mtim.tv_sec);
  }
  closedir(d);
}

// Syncs the folder open at dirFd so the rename survives a power loss, then
// tidies it.
Error settleFolder(int dirFd, const std::string& dir) {
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A folder that may be written but not read cannot be synced; the
    // write itself is done.
    if (isPermission(errno)) return {};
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
  int fd = -1;
  bool pinned = false;  // reached with root rights: no link of another's on the way
  ~WriteFolder() {
    if (fd >= 0) close(fd);
  }
};

Error openWriteFolder(const std::string& path, WriteFolder* out) {
  if (geteuid() == 0) {
    auto where = resolveForRoot(path, true);
    if (!where) return where.error();
    if (where->rest.find('/') != std::string::npos) {
      // Folders still to make first; then the walk again, through them.
      if (auto err = EnsureDir(pathutil::Join({where->dir, pathutil::Dir(where->rest)}))) return err;
      where = resolveForRoot(path, true);
      if (!where) return where.error();
    }
    auto dir = PinnedDir::Open(where->dir);
    if (!dir) return dir.error();
    out->dir = where->dir;
    out->name = where->rest;
    out->fd = dir->Release();
    out->pinned = true;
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
  out->fd = open(out->dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out->fd < 0) return errors::PathError("open", out->dir, errno);
  return {};
}

// The atomic write shared by the plain and the privileged routine.
Error atomicWrite(const std::string& path, std::string_view data, const WriteSpec& spec) {
  WriteFolder folder;
  if (auto err = openWriteFolder(path, &folder)) return err;
  std::string target = pathutil::Join({folder.dir, folder.name});
  auto old = examineTarget(folder.fd, folder.name, target, folder.pinned);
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
    fd = openat(folder.fd, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
    unlinkat(folder.fd, tmpName.c_str(), 0);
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
  // A rewrite keeps the owner of what it replaces. Only root may give a
  // file away; anyone else keeps at least the group where it can.
  bool keepOwner = old->exists && !(spec.operatorOwned && !IsRoot());
  if (keepOwner && (old->uid != geteuid() || old->gid != getegid())) {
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
  if (renameat(folder.fd, tmpName.c_str(), folder.fd, folder.name.c_str()) != 0) {
    return fail(errors::LinkError("rename", tmp, target, errno));
  }
  close(held);
  return settleFolder(folder.fd, folder.dir);
}

}  // namespace

void SetElevationPrompt(std::function<bool(const std::string&)> prompt) {
  elevationPrompt = std::move(prompt);
}

bool IsSudoElevated() { return geteuid() == 0 && !Getenv("SUDO_USER").empty(); }
bool IsRoot() { return geteuid() == 0; }
bool IsElevated() { return geteuid() == 0; }

namespace {

Result<proc::Cmd> sudoStep(const std::string& step, const std::string& program, const std::vector<std::string>& args) {
  proc::Cmd cmd;
  if (IsRoot()) {
    cmd.program = program;
    cmd.args = args;
    return cmd;
  }
  if (auto err = confirmElevation(step + " with elevated (sudo) privileges")) return Fail(err);
  cmd.program = "sudo";
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

// A refusal of the walk, or a target of the wrong kind: elevation cannot
// mend it, so the message carries no hint about sudo.
bool sudoCannotMend(const Error& err) { return isWrongKind(err) || errors::Is(err, errRefusedForRoot); }

// With root rights, the entry a removal or an ownership change acts on:
// its folder held open after a walk that followed no other account's link.
Result<PinnedDir> rootEntry(const std::string& path, std::string* name) {
  auto where = resolveForRoot(path, false);
  if (!where) return Fail(where.error());
  if (where->rest.find('/') != std::string::npos) return Fail(errors::PathError("lstat", path, ENOENT));
  *name = where->rest;
  return PinnedDir::Open(where->dir);
}

}  // namespace

Result<proc::Cmd> SudoCommand(const std::string& program, const std::vector<std::string>& args) {
  return sudoStep(strfmt::Sprintf("run '%s'", program), program, args);
}

Error EnsureDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // Anything else there fails in MkdirAll as "not a directory".
    return MkdirAll(dir, 0755);
  }
  if (geteuid() == 0) {
    // Root makes folders only where no other account's link leads it.
    auto where = resolveForRoot(dir, true);
    if (!where) return Errorf("cannot create directory %s: %w", dir, where.error());
    return MkdirAll(pathutil::Join({where->dir, where->rest}), 0755);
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

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  return atomicWrite(path, data, WriteSpec{mode, true, false});
}

Error WriteFilePrivileged(const std::string& path, std::string_view data) {
  return WriteFilePrivileged(path, data, WriteSpec{});
}

Error WriteFilePrivileged(const std::string& path, std::string_view data, const WriteSpec& spec) {
  if (auto err = EnsureDir(pathutil::Dir(path))) return err;
  Error err = atomicWrite(path, data, spec);
  if (!err) return {};
  if (!errors::IsPermission(err)) return err;
  if (auto e = writeFilePrivilegedFallback(path, data, spec)) {
    if (sudoCannotMend(e)) return Errorf("cannot write %s: %w", path, e);
    return Errorf("cannot write %s: %w (%s)", path, e, kElevationHint);
  }
  return {};
}

Result<std::string> ReadFilePrivileged(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return data;
  if (!errors::IsPermission(data.error())) return data;
  auto elevated = readFilePrivilegedFallback(path);
  if (!elevated) {
    if (sudoCannotMend(elevated.error())) return Fail(Errorf("cannot read %s: %w", path, elevated.error()));
    return Fail(Errorf("cannot read %s: %w (%s)", path, elevated.error(), kElevationHint));
  }
  return elevated;
}

Error SymlinkElevated(const std::string& target, const std::string& link) {
  auto where = resolveForRoot(link, false);
  if (!where) return where.error();
  auto cmd = sudoStep("link " + shown(link) + " to " + shown(target), "sh",
                      pinnedScript(kLinkScript, where->dir, {where->rest, target}));
  if (!cmd) return cmd.error();
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  return runPinned(*cmd, link);
}

namespace {

Error removeElevated(const std::string& path) {
  if (auto err = removeFilePrivilegedFallback(path)) {
    if (sudoCannotMend(err)) return Errorf("cannot remove %s: %w", path, err);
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
    if (!isPermission(e)) return errors::PathError("remove", path, e);
    // The entry cannot be examined (an unsearchable folder): only the
    // elevated removal can tell, and rm -f succeeds when nothing is there.
    return removeElevated(path);
  }
  if (geteuid() == 0) {
    std::string name;
    auto dir = rootEntry(path, &name);
    if (!dir) return Errorf("cannot remove %s: %w", path, dir.error());
    if (unlinkat(dir->fd(), name.c_str(), 0) == 0) return {};
    return errors::PathError("remove", path, errno);
  }
  if (unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (!isPermission(e)) return errors::PathError("remove", path, e);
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
    if (geteuid() == 0) {
      // Root removes only what no other account's link led it to, from
      // the folder it checked, held open.
      auto where = resolveForRoot(p, false);
      if (!where) {
        left.push_back({{p, where.error()}});
        continue;
      }
      std::string shownPath = pathutil::Join({where->dir, where->rest});
      // A folder on the way is missing: nothing there to remove.
      if (where->rest.find('/') != std::string::npos) {
        left.emplace_back();
        continue;
      }
      auto dir = PinnedDir::Open(where->dir);
      if (!dir) {
        left.push_back({{shownPath, dir.error()}});
        continue;
      }
      left.push_back(RemoveTreeAt(dir->fd(), where->rest, shownPath));
      continue;
    }
    left.push_back(RemoveTree(p));
    bool permission = std::any_of(left.back().begin(), left.back().end(),
                                  [](const Leftover& l) { return errors::IsPermission(l.err); });
    if (!permission) continue;
    auto where = resolveForRoot(p, false);
    if (!where) {
      if (!notFollowed) notFollowed = where.error();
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
    std::vector<std::string> args = {"-c", std::string(kPinFunction) + kRemoveTreesScript, "sh"};
    args.insert(args.end(), pairs.begin(), pairs.end());
    auto cmd = sudoStep(step, "sh", args);
    out.elevated = cmd ? proc::Run(*cmd).err : cmd.error();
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
  std::string probe = pathutil::Join({dir, ".zun-write-test"});
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

Result<Owner> FileOwner(const std::string& path) {
  auto info = Stat(path);
  if (!info) return Fail(info.error());
  return Owner{info->uid, info->gid};
}

Error Chown(const std::string& path, uint32_t uid, uint32_t gid) {
  if (isLink(path)) return Errorf("cannot chown %s: it is a symbolic link", path);
  if (geteuid() == 0) {
    std::string name;
    auto dir = rootEntry(path, &name);
    if (!dir) return Errorf("cannot chown %s: %w", path, dir.error());
    int rc;
    do {
      rc = fchownat(dir->fd(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errors::PathError("chown", path, errno);
    return {};
  }
  int rc;
  do {
    rc = lchown(path.c_str(), uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  int e = errno;
  if (!isPermission(e)) return errors::PathError("chown", path, e);
  auto cmd = chownCommand(path, uid, gid);
  if (!cmd) return cmd.error();
  return runPinned(*cmd, path);
}

Error ClaimOwnership(const std::string& dir) {
  if (IsWritableDir(dir)) return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) {
    // Handing over a link's target (it may be /etc) is never the intent.
    if (S_ISLNK(st.st_mode)) return Errorf("cannot chown %s to the current user: it is a symbolic link", dir);
  } else if (!isPermission(errno)) {
    return Errorf("cannot chown %s to the current user: %w", dir, errors::PathError("lstat", dir, errno));
  }
  auto cmd = chownCommand(dir, getuid(), getgid());
  if (!cmd) {
    if (sudoCannotMend(cmd.error())) return Errorf("cannot chown %s to the current user: %w", dir, cmd.error());
    return cmd.error();
  }
  if (auto err = runPinned(*cmd, dir)) {
    if (sudoCannotMend(err)) return Errorf("cannot chown %s to the current user: %w", dir, err);
    return Errorf("cannot chown %s to the current user: %w (%s)", dir, err, kElevationHint);
  }
  return {};
}

Error SecureWorkspaceRoot(const std::string&) { return {}; }

Error EnsureOwnedBy(const std::string& path, const std::string& user) {
  if (user.empty()) return ClaimOwnership(path);
  auto account = LookupUser(user);
  if (!account) return Errorf("cannot resolve the configured zun account %q: %w", user, account.error());
  auto parseId = [](const std::string& text, uint32_t* out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  };
  uint32_t uid = 0, gid = 0;
  if (!parseId(account->uid, &uid)) return Errorf("account %q has a non-numeric uid %q", user, account->uid);
  if (!parseId(account->gid, &gid)) return Errorf("account %q has a non-numeric gid %q", user, account->gid);
  auto owner = FileOwner(path);
  if (!owner) return owner.error();
  if (owner->uid == uid && owner->gid == gid) return {};
  // Changing the link itself would not change what it points to, and the
  // target is not this path's to hand over.
  if (isLink(path)) return Errorf("cannot chown %s to %s: it is a symbolic link", path, user);
  auto cmd = chownCommand(path, uid, gid);
  if (!cmd) {
    if (sudoCannotMend(cmd.error())) return Errorf("cannot chown %s to %s: %w", path, user, cmd.error());
    return cmd.error();
  }
  if (auto err = runPinned(*cmd, path)) {
    if (sudoCannotMend(err)) return Errorf("cannot chown %s to %s: %w", path, user, err);
    return Errorf("cannot chown %s to %s: %w (%s)", path, user, err, kElevationHint);
  }
  return {};
}

}  // namespace zun::osutil
