// Atomic writes, the sudo fallbacks, ownership and the run's one consent
// question on unix systems.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "osutil.h"
#include "pathutil/pathutil.h"

namespace zun::osutil {
namespace {

std::function<bool(const std::string&)> elevationPrompt;
bool elevationConfirmed = false;
bool elevationDeclined = false;

Error declined() { return errors::New("elevation declined; cancelled"); }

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

Error ensureDirPrivileged(const std::string& dir) {
  auto cmd = SudoCommand("mkdir", {"-p", dir});
  if (!cmd) return cmd.error();
  return runPrepared(*cmd);
}

// The elevated write: the bytes go to a fresh temporary file that mktemp
// makes in the target's folder, which then replaces the target in one step.
// The path reaches sh as a positional parameter, never as script text.
Error writeFilePrivilegedFallback(const std::string& path, std::string_view data) {
  static const std::string script =
      "dir=$(dirname -- \"$1\") || exit 1\n"
      "tmp=$(mktemp \"$dir/.zun-tmp-XXXXXXXXXX\") || exit 1\n"
      "if cat > \"$tmp\" && chmod 644 \"$tmp\" && mv -f \"$tmp\" \"$1\"; then exit 0; fi\n"
      "rm -f \"$tmp\"\n"
      "exit 1\n";
  auto cmd = SudoCommand("sh", {"-c", script, "sh", path});
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Bytes;
  cmd->input = std::string(data);
  return runPrepared(*cmd);
}

Result<std::string> readFilePrivilegedFallback(const std::string& path) {
  auto cmd = SudoCommand("cat", {path});
  if (!cmd) return Fail(cmd.error());
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Inherit;
  auto res = proc::Run(*cmd);
  if (res.err) return Fail(res.err);
  return res.out;
}

Error removeFilePrivilegedFallback(const std::string& path) {
  auto cmd = SudoCommand("rm", {"-f", path});
  if (!cmd) return cmd.error();
  return runPrepared(*cmd);
}

bool isAbsentError(int e) { return e == ENOENT || e == ENOTDIR; }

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
  if (stat(dir.c_str(), &st) == 0) return {};
  if (!MkdirAll(dir, 0755)) return {};
  if (auto err = ensureDirPrivileged(dir)) return Errorf("cannot create directory %s: %w", dir, err);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  std::string dir = pathutil::Dir(path);
  if (auto err = EnsureDir(dir)) return err;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = pathutil::Join({dir, ".zun-tmp-" + randomSuffix()});
    fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return errors::PathError("open", tmp, errno);

  auto failAfterClose = [&](Error err) {
    unlink(tmp.c_str());
    return err;
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return failAfterClose(errors::PathError("write", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    int e = errno;
    close(fd);
    return failAfterClose(errors::PathError("sync", tmp, e));
  }
  if (close(fd) != 0) return failAfterClose(errors::PathError("close", tmp, errno));
  if (chmod(tmp.c_str(), mode) != 0) return failAfterClose(errors::PathError("chmod", tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return failAfterClose(errors::LinkError("rename", tmp, path, errno));
  }
  return {};
}

Error WriteFilePrivileged(const std::string& path, std::string_view data) {
  if (auto err = EnsureDir(pathutil::Dir(path))) return err;
  if (!WriteFileAtomic(path, data, 0644)) return {};
  if (auto err = writeFilePrivilegedFallback(path, data)) {
    return Errorf("cannot write %s: %w (%s)", path, err, kSudoHint);
  }
  return {};
}

Result<std::string> ReadFilePrivileged(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return data;
  if (!errors::IsErrno(data.error(), EACCES) && !errors::IsErrno(data.error(), EPERM)) return data;
  auto elevated = readFilePrivilegedFallback(path);
  if (!elevated) return Fail(Errorf("cannot read %s: %w (%s)", path, elevated.error(), kSudoHint));
  return elevated;
}

Error RemoveFilePrivileged(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (isAbsentError(errno)) return {};
    // The entry cannot be examined (an unsearchable folder): only the
    // elevated removal can tell, and rm -f succeeds when nothing is there.
    if (auto err = removeFilePrivilegedFallback(path)) {
      return Errorf("cannot remove %s: %w (%s)", path, err, kSudoHint);
    }
    return {};
  }
  if (unlink(path.c_str()) == 0) return {};
  if (auto err = removeFilePrivilegedFallback(path)) {
    return Errorf("cannot remove %s: %w (%s)", path, err, kSudoHint);
  }
  if (lstat(path.c_str(), &st) == 0) {
    return Errorf("cannot remove %s: %s (%s)", path, "the file is still there", kSudoHint);
  }
  return {};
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
  int rc;
  do {
    rc = chown(path.c_str(), uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  auto cmd = SudoCommand("chown", {strfmt::Sprintf("%d:%d", uid, gid), path});
  if (!cmd) return cmd.error();
  return runPrepared(*cmd);
}

Error ClaimOwnership(const std::string& dir) {
  if (IsWritableDir(dir)) return {};
  auto cmd = SudoCommand("chown", {strfmt::Sprintf("%d:%d", getuid(), getgid()), dir});
  if (!cmd) return cmd.error();
  if (auto err = runPrepared(*cmd)) {
    return Errorf("cannot chown %s to the current user: %w (%s)", dir, err, kSudoHint);
  }
  return {};
}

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
  auto cmd = SudoCommand("chown", {"-h", strfmt::Sprintf("%d:%d", uid, gid), path});
  if (!cmd) return cmd.error();
  if (auto err = runPrepared(*cmd)) return Errorf("cannot chown %s to %s: %w (%s)", path, user, err, kSudoHint);
  return {};
}

}  // namespace zun::osutil
