#include <pwd.h>
#include <cerrno>
#include <unistd.h>

#include <vector>

#include "identity.h"

namespace zun::osutil {

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string WorkingDir() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() >= (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

Result<User> LookupUserByID(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(Errorf("user: lookup userid %d: %s", static_cast<int64_t>(uid), errors::ErrnoText(rc)));
  if (!result) return Fail(Errorf("user: unknown userid %d", static_cast<int64_t>(uid)));
  User u;
  u.name = result->pw_name;
  u.uid = std::to_string(result->pw_uid);
  u.gid = std::to_string(result->pw_gid);
  u.home = result->pw_dir ? result->pw_dir : "";
  return u;
}

}  // namespace zun::osutil
