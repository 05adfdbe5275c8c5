// Hides files and folders of the machine from one test, so that a test of
// what zun does without them runs on a machine that has them (Debian's
// php-fpm sockets in /run/php, a Homebrew tree): the test's process moves
// into a mount namespace of its own, where an empty tmpfs covers the folder
// that holds each entry, and goes back to the one it left at the end.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zun::testutil {

class HiddenEntries {
 public:
  HiddenEntries() = default;
  HiddenEntries(const HiddenEntries&) = delete;
  HiddenEntries& operator=(const HiddenEntries&) = delete;
  ~HiddenEntries() {
    if (original_ < 0) return;
    setns(original_, CLONE_NEWNS);
    close(original_);
  }

  // Hides each entry that exists (a dangling link too); "" when done, or
  // why it could not be (a mount namespace needs root).
  std::string Hide(const std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    std::set<std::string> folders;
    for (const auto& p : paths) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(p, ec))) continue;
      auto folder = fs::canonical(fs::path(p).parent_path(), ec);
      if (!ec) folders.insert(folder.string());
    }
    if (folders.empty()) return "";
    if (geteuid() != 0) return "needs root for a mount namespace that hides " + *folders.begin();
    if (original_ < 0) {
      original_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
      // Private from the start: nothing mounted here reaches the machine.
      if (original_ < 0 || unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("mount namespace: ") + std::strerror(errno);
      }
    }
    for (const auto& f : folders) {
      std::error_code ec;
      if (!fs::exists(f, ec)) continue;  // under a folder hidden already
      if (mount("tmpfs", f.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0) {
        return "tmpfs over " + f + ": " + std::strerror(errno);
      }
    }
    return "";
  }

 private:
  int original_ = -1;
};

}  // namespace zun::testutil
