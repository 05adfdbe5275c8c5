// Atomic writes, the sudo fallbacks, ownership and the run's one consent
// question on unix systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "osutil.h"
#include "pathutil/pathutil.h"

namespace zun::osutil {
namespace {

std::function<bool(const std::string&)> elevationPrompt;
bool elevationConfirmed = false;
bool elevationDeclined = false;

Error declined() { return errors::New("elevation declined; cancelled"); }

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

// Runs a prepared elevated command and waits for it.
Error runPrepared(const proc::Cmd& cmd) { return proc::Run(cmd).err; }

bool isPermission(int e) { return e == EACCES || e == EPERM; }

// The folder and its missing ancestors, outermost first, each made 0755 by
// name ("mkdir -p" alone would leave the parents to the umask).
Error ensureDirPrivileged(const std::string& dir) {
  std::vector<std::string> chain = {dir};
  for (std::string cur = dir;;) {
    std::string parent = pathutil::Dir(cur);
    struct stat st {};
    if (parent == cur || parent == "." || stat(parent.c_str(), &st) == 0) break;
    chain.insert(chain.begin(), parent);
    cur = parent;
  }
  std::vector<std::string> args = {"-p", "-m", "0755", "--"};
  args.insert(args.end(), chain.begin(), chain.end());
  auto cmd = SudoCommand("mkdir", args);
  if (!cmd) return cmd.error();
  return runPrepared(*cmd);
}

// The elevated write: the bytes go to a fresh temporary file that mktemp
// makes in the target's folder, which then replaces the target in one step
// ("mv -T" never moves it into a folder). Paths reach sh as positional
// parameters, never as script text: $1 the target, $2 the mode of a new
// file, $3 "fixed" when that mode also replaces a file's own, $4 the owner
// to give the file ("uid:gid"; empty keeps the replaced file's), $5 the
// number of bytes. A writer killed while it feeds the bytes ends the input
// early, so only a temporary file of the whole size replaces the target.
// Command substitutions end with an "x" that is cut again, or a path ending
// in a line feed would lose it. A link is written through to its target;
// anything but a regular file is refused.
const char* const kWriteScript =
    "t=$1\n"
    "if [ -L \"$t\" ]; then t=$(readlink -f -- \"$t\" && printf x) || exit 1; t=${t%?x}; fi\n"
    "if [ -d \"$t\" ]; then exit 3; fi\n"
    "if [ -e \"$t\" ] && [ ! -f \"$t\" ]; then exit 4; fi\n"
    "dir=$(dirname -- \"$t\" && printf x) || exit 1\n"
    "dir=${dir%?x}\n"
    "case $dir in -*) dir=./$dir ;; esac\n"
    "tmp=$(mktemp -- \"$dir/.zun-tmp-XXXXXXXXXX\") || exit 1\n"
    "if cat > \"$tmp\" && [ \"$(wc -c < \"$tmp\")\" -eq \"$5\" ] && sync -- \"$tmp\" &&\n"
    "  if [ -f \"$t\" ]; then chown --reference=\"$t\" -- \"$tmp\" && chmod --reference=\"$t\" -- \"$tmp\";\n"
    "  else chmod -- \"$2\" \"$tmp\"; fi &&\n"
    "  if [ -n \"$3\" ]; then chmod -- \"$2\" \"$tmp\"; fi &&\n"
    "  if [ -n \"$4\" ]; then chown -- \"$4\" \"$tmp\"; fi &&\n"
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
  std::string owner = spec.operatorOwned ? strfmt::Sprintf("%d:%d", getuid(), getgid()) : "";
  auto cmd = SudoCommand("sh", {"-c", kWriteScript, "sh", path, octal(spec.mode), spec.fixedMode ? "fixed" : "",
                                owner, std::to_string(data.size())});
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Bytes;
  cmd->input = std::string(data);
  auto res = proc::Run(*cmd);
  if (res.exitCode == 3) return errors::PathError("open", path, EISDIR);
  if (res.exitCode == 4) return notRegular(path);
  return res.err;
}

Result<std::string> readFilePrivilegedFallback(const std::string& path) {
  auto cmd = SudoCommand("cat", {"--", path});
  if (!cmd) return Fail(cmd.error());
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Inherit;
  auto res = proc::Run(*cmd);
  if (res.err) return Fail(res.err);
  return res.out;
}

Error removeFilePrivilegedFallback(const std::string& path) {
  auto cmd = SudoCommand("rm", {"-f", "--", path});
  if (!cmd) return cmd.error();
  return runPrepared(*cmd);
}

// "chown -h": were the path swapped for a link meanwhile, only the link
// would change.
Result<proc::Cmd> chownCommand(const std::string& path, uint32_t uid, uint32_t gid) {
  return SudoCommand("chown", {"-h", "--", strfmt::Sprintf("%d:%d", uid, gid), path});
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

Result<Replaced> examineTarget(const std::string& target) {
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return Replaced{};
    return Fail(errors::PathError("stat", target, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(errors::PathError("open", target, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(target));
  return Replaced{true, static_cast<uint32_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Removes this writer's ".zun-tmp-*" files in the folder open at fd that
// are older than an hour: left by a run killed before its rename. Newer
// ones may belong to a write in progress; other accounts' are theirs.
void removeStaleTemporaries(int fd) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  DIR* d = fdopendir(own);
  if (!d) {
    close(own);
    return;
  }
  time_t cutoff = time(nullptr) - 3600;
  uid_t me = geteuid();
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(".zun-tmp-")) continue;
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me && st.st_mtim.tv_sec < cutoff) unlinkat(fd, e->d_name, 0);
  }
  closedir(d);
}

// Syncs the folder so the rename survives a power loss, then tidies it.
Error settleFolder(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// The atomic write shared by the plain and the privileged routine.
Error atomicWrite(const std::string& path, std::string_view data, const WriteSpec& spec) {
  auto target = writeTarget(path);
  if (!target) return target.error();
  std::string dir = pathutil::Dir(*target);
  if (auto err = EnsureDir(dir)) return err;
  auto old = examineTarget(*target);
  if (!old) return old.error();

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = pathutil::Join({dir, ".zun-tmp-" + randomSuffix()});
    fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return errors::PathError("open", tmp, errno);

  auto fail = [&](Error err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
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
  int rc = close(fd);
  fd = -1;
  if (rc != 0) return fail(errors::PathError("close", tmp, errno));
  if (rename(tmp.c_str(), target->c_str()) != 0) return fail(errors::LinkError("rename", tmp, *target, errno));
  return settleFolder(dir);
}

}  // namespace

void SetElevationPrompt(std::function<bool(const std::string&)> prompt) {
  elevationPrompt = std::move(prompt);
}

bool IsSudoElevated() { return geteuid() == 0 && !Getenv("SUDO_USER").empty(); }
bool IsRoot() { return geteuid() == 0; }
bool IsElevated() { return geteuid() == 0; }

Result<proc::Cmd> SudoCommand(const std::string& program, const std::vector<std::string>& args) {
  proc::Cmd cmd;
  if (IsRoot()) {
    cmd.program = program;
    cmd.args = args;
    return cmd;
  }
  if (auto err = confirmElevation(strfmt::Sprintf("run '%s' with elevated (sudo) privileges", program))) {
    return Fail(err);
  }
  cmd.program = "sudo";
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

Error EnsureDir(const std::string& dir) {
  struct stat st {};
  // Anything else there fails in MkdirAll as "not a directory".
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  Error err = MkdirAll(dir, 0755);
  if (!err) return {};
  if (!errors::IsPermission(err)) return err;
  if (auto e = ensureDirPrivileged(dir)) return Errorf("cannot create directory %s: %w", dir, e);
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
  // The fallback resolves a link itself when it could not be examined here.
  auto target = writeTarget(path);
  std::string where = target ? *target : path;
  if (auto e = writeFilePrivilegedFallback(where, data, spec)) {
    if (isWrongKind(e)) return Errorf("cannot write %s: %w", path, e);
    return Errorf("cannot write %s: %w (%s)", path, e, kElevationHint);
  }
  return {};
}

Result<std::string> ReadFilePrivileged(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return data;
  if (!errors::IsPermission(data.error())) return data;
  auto elevated = readFilePrivilegedFallback(path);
  if (!elevated) return Fail(Errorf("cannot read %s: %w (%s)", path, elevated.error(), kElevationHint));
  return elevated;
}

Error RemoveFilePrivileged(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (isAbsentError(e)) return {};
    if (!isPermission(e)) return errors::PathError("remove", path, e);
    // The entry cannot be examined (an unsearchable folder): only the
    // elevated removal can tell, and rm -f succeeds when nothing is there.
    if (auto err = removeFilePrivilegedFallback(path)) {
      return Errorf("cannot remove %s: %w (%s)", path, err, kElevationHint);
    }
    return {};
  }
  if (unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (!isPermission(e)) return errors::PathError("remove", path, e);
  if (auto err = removeFilePrivilegedFallback(path)) {
    return Errorf("cannot remove %s: %w (%s)", path, err, kElevationHint);
  }
  if (lstat(path.c_str(), &st) == 0) {
    return Errorf("cannot remove %s: %s (%s)", path, "the file is still there", kElevationHint);
  }
  return {};
}

TreeRemoval RemoveTreesPrivileged(const std::vector<std::string>& paths) {
  std::vector<std::vector<Leftover>> left;
  std::vector<std::string> refused;
  for (const auto& p : paths) {
    left.push_back(RemoveTree(p));
    for (const auto& l : left.back()) {
      if (errors::IsPermission(l.err)) {
        refused.push_back(p);
        break;
      }
    }
  }
  TreeRemoval out;
  if (!refused.empty()) {
    std::vector<std::string> args = {"-rf", "--"};
    args.insert(args.end(), refused.begin(), refused.end());
    auto cmd = SudoCommand("rm", args);
    out.elevated = cmd ? runPrepared(*cmd) : cmd.error();
    // What is there now decides, whatever the elevated step reported.
    for (size_t i = 0; i < paths.size(); ++i) {
      if (std::find(refused.begin(), refused.end(), paths[i]) != refused.end()) left[i] = RemoveTree(paths[i]);
    }
  }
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
  int rc;
  do {
    rc = lchown(path.c_str(), uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  int e = errno;
  if (!isPermission(e)) return errors::PathError("chown", path, e);
  auto cmd = chownCommand(path, uid, gid);
  if (!cmd) return cmd.error();
  return runPrepared(*cmd);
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
  if (!cmd) return cmd.error();
  if (auto err = runPrepared(*cmd)) {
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
  if (!cmd) return cmd.error();
  if (auto err = runPrepared(*cmd)) return Errorf("cannot chown %s to %s: %w (%s)", path, user, err, kElevationHint);
  return {};
}

}  // namespace zun::osutil
