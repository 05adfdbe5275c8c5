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
#include "rootstep/files_unix.h"
#include "statinfo_unix.h"

namespace zun::osutil {

// Only the permission bits are kept, setuid, setgid and sticky included; the file type becomes the
// separate flags.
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
  fi.ino = st.st_ino;
  return fi;
}

// stat follows a link to its target; Lstat below describes the link itself.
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
  int fd;
  // A root run reads through rootstep::OpenRegular; any other run opens the path as given.
  if (rootstep::IsRoot()) {
    // Root reads a regular file the walk reached, never by the path.
    auto opened = rootstep::OpenRegular(path);
    if (!opened) return Fail(opened.error());
    fd = *opened;
  } else {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(errors::PathError("open", path, errno));
  }
  std::string data;
  char buf[65536];
  while (true) {
    // EINTR retries the read; errno is saved before close can overwrite it; a read of 0 ends the
    // file.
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
  rootstep::Fd fd;
  // The listing always comes from an open descriptor, whichever way it was opened.
  if (rootstep::IsRoot()) {
    // The folder the walk reached, listed from its descriptor.
    auto opened = rootstep::OpenFolderToList(path);
    if (!opened) return Fail(opened.error());
    fd = rootstep::Fd(*opened);
  } else {
    fd = rootstep::Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return Fail(errors::PathError("open", path, errno));
  }
  auto listed = rootstep::ListFolderAt(fd.get(), path);
  if (!listed) return Fail(listed.error());
  std::vector<DirEntry> out;
  out.reserve(listed->size());
  for (auto& e : *listed) {
    DirEntry entry;
    entry.name = std::move(e.name);
    // A type other than these three, for example DT_UNKNOWN, leaves all three flags false.
    entry.isDir = e.type == DT_DIR;
    entry.isSymlink = e.type == DT_LNK;
    entry.isRegular = e.type == DT_REG;
    out.push_back(std::move(entry));
  }
  // Sorting by name in byte order makes the result independent of the order in which the folder is
  // listed.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The calls that have a root form are the root boundary's.
Error MkdirAll(const std::string& path, uint32_t mode) { return rootstep::MkdirAll(path, mode); }

Error Remove(const std::string& path) { return rootstep::Remove(path); }

std::vector<Leftover> RemoveTree(const std::string& path) { return rootstep::RemoveTree(path); }

Error Symlink(const std::string& target, const std::string& link) { return rootstep::Symlink(target, link); }

Error WriteFile(const std::string& path, std::string_view data, uint32_t mode) {
  return rootstep::WriteFile(path, data, mode);
}

// On Linux, /proc/self/exe is a link to the running program's file.
Result<std::string> Executable() { return Readlink("/proc/self/exe"); }

std::string Getenv(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string HomeDir() { return Getenv("HOME"); }

std::string SystemTempDir() { return "/tmp"; }

// Any execute bit counts, for owner, group or others; for example, 0744 passes and 0644 fails.
bool execCheck(const std::string&, const FileInfo& info) { return (info.mode & 0111) != 0; }

// The search path through Which comes first, then each fallback in order; empty fallbacks are
// skipped, and "" means none was found.
std::string FindBinary(const std::string& name, const std::vector<std::string>& fallbacks) {
  if (auto found = Which(name); !found.empty()) return found;
  for (const auto& candidate : fallbacks) {
    if (!candidate.empty() && IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string FindSystemProgram(const std::string& name) {
  // An empty name or a name with a slash goes to Which alone, without the sbin fallbacks.
  if (name.empty() || name.find('/') != std::string::npos) return Which(name);
  // For example, "ip" tries Which, then /usr/local/sbin/ip, /usr/sbin/ip and /sbin/ip.
  return FindBinary(name, {"/usr/local/sbin/" + name, "/usr/sbin/" + name, "/sbin/" + name});
}

std::string SystemFolderProgram(const std::string& name) {
  // Only these four fixed folders are tried, in order, and the search path is never consulted.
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
  // pw_dir may be null, which gives an empty home.
  u.home = pw->pw_dir ? pw->pw_dir : "";
  return u;
}
}  // namespace

Result<User> LookupUser(const std::string& name) {
  // The entry's strings live in buf, so fromPasswd copies them before buf goes away.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  // A non-zero rc is an error number; rc 0 with a null result means no such user exists.
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(Errorf("user: lookup username %s: %s", name, errors::ErrnoText(rc)));
  if (!result) return Fail(Errorf("user: unknown user %s", name));
  return fromPasswd(result);
}

Result<User> LookupUserID(const std::string& uid) {
  char* end = nullptr;
  unsigned long id = std::strtoul(uid.c_str(), &end, 10);
  // The whole string must be digits that strtoul consumed; for example, "1000x" and "" are both
  // rejected.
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
  // getuid is the real uid, not the effective one.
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

// Any character device counts.
bool IsTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace zun::osutil
