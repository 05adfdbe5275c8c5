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

#include "osutil.h"
#include "pathutil/pathutil.h"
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
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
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
  std::string parent = pathutil::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", path, e);
  }
  return {};
}

Error Remove(const std::string& path) {
  if (unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (rmdir(path.c_str()) == 0) return {};
  int e2 = errno;
  // Report the error of the call that matched the kind of entry.
  if (e2 != ENOTDIR) e = e2;
  return errors::PathError("remove", path, e);
}

Error RemoveAll(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errors::PathError("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    auto entries = ReadDir(path);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      if (auto err = RemoveAll(path + "/" + e.name)) return err;
    }
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) return errors::PathError("unlinkat", path, errno);
    return {};
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errors::PathError("unlinkat", path, errno);
  return {};
}

Error Symlink(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) return errors::LinkError("symlink", target, link, errno);
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, uint32_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errors::PathError("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return errors::PathError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return errors::PathError("close", path, errno);
  return {};
}

std::string Getenv(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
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

uint32_t Getuid() { return getuid(); }
uint32_t Geteuid() { return geteuid(); }

bool IsTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace zun::osutil
