// Test driver for the file and privilege routines and the workspace lock:
// runs one or more operations in one process (so the run's single consent
// question can be observed), each separated by the word "--".
//
//   write <path> <text>      privileged write
//   read <path>              privileged read, content on standard output
//   remove <path>            privileged removal
//   mkdir <dir>              directory creation with the sudo fallback
//   chown <path> <uid> <gid> ownership change with the sudo fallback
//   claim <dir>              hands a folder the user cannot write to the user
//   trees <path>...          removes each tree, elevated where refused; the
//                            leftovers on standard output
//   domain <domains> <id>    the records of a new domain, as the registry
//                            writes them
//   loop <path> <bytes>      atomic writes of <bytes> 'A's and 'B's in turn,
//                            until killed
//   lock <root> [<ms>]       takes the workspace lock, holds it <ms>
//   race <ms> <path>=<bait>...
//                            for <ms>, swaps each path, again and again, for
//                            a bait and back (rename exchange; where the
//                            path is missing the bait takes its name a
//                            moment): link:<target>, fifo or hard:<target>
//                            (a hard link); prints the attempts and the
//                            swaps that landed; at its end, puts back what
//                            a round cut short left
//
// The consent question is asked like the program asks it.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "domainmodel/store.h"
#include "osutil/osutil.h"
#include "osutil/stream.h"
#include "strfmt/strfmt.h"
#include "zunlock/zunlock.h"
#include "driver_common.h"

using namespace zun;

namespace {

using driver::err;
using driver::out;

// Whether the entry at path is the racer's bait (a link to the bait's
// target, not a link that belongs there).
bool isBait(const std::string& path, const std::string& bait) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (bait.starts_with("link:")) {
    std::error_code ec;
    return S_ISLNK(st.st_mode) && std::filesystem::read_symlink(path, ec).string() == bait.substr(5);
  }
  if (bait == "fifo") return S_ISFIFO(st.st_mode);
  struct stat target {};
  return bait.starts_with("hard:") && stat(bait.substr(5).c_str(), &target) == 0 && st.st_ino == target.st_ino &&
         st.st_dev == target.st_dev;
}

// A step that moved the folder between the two exchanges of a round (the
// hook's exchange of a host's folder, then its rollback) leaves the bait at
// the path and what it replaced beside it: the race over, both go back.
void putBack(const std::string& path, const std::string& bait) {
  std::string aside = path.substr(0, path.rfind('/')) + "/.race-" + path.substr(path.rfind('/') + 1);
  struct stat a {};
  if (lstat(aside.c_str(), &a) != 0) return;
  struct stat p {};
  if (lstat(path.c_str(), &p) != 0 && !isBait(aside, bait)) {
    // The entry itself stands aside, alone: it goes back, never away.
    renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    return;
  }
  if (isBait(path, bait) && !isBait(aside, bait)) {
    renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
  }
  if (isBait(aside, bait)) unlink(aside.c_str());
}

// One round of the racer on one path: the bait made beside it, put in its
// place and taken away again. True when the bait stood at the path.
bool swapOnce(const std::string& path, const std::string& bait) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string aside = dir + "/.race-" + path.substr(path.rfind('/') + 1);
  putBack(path, bait);
  unlink(aside.c_str());
  int made = -1;
  if (bait.starts_with("link:")) {
    made = symlink(bait.substr(5).c_str(), aside.c_str());
  } else if (bait.starts_with("hard:")) {
    made = link(bait.substr(5).c_str(), aside.c_str());
  } else if (bait == "fifo") {
    made = mkfifo(aside.c_str(), 0666);
  }
  if (made != 0) return false;
  struct stat baitSt {};
  lstat(aside.c_str(), &baitSt);
  bool landed = false;
  if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    landed = true;
    sched_yield();
    renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
  } else if (errno == ENOENT && renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    landed = true;
    sched_yield();
    // Only the bait goes: what a step put there meanwhile stays.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && st.st_ino == baitSt.st_ino && st.st_dev == baitSt.st_dev) {
      rename(path.c_str(), aside.c_str());
    }
  }
  // A bait never stays, whichever entry the last exchange left here.
  putBack(path, bait);
  return landed;
}

Error runOp(const std::vector<std::string>& op) {
  const std::string& name = op.at(0);
  if (name == "write") return osutil::WriteFilePrivileged(op.at(1), op.at(2));
  if (name == "mkdir") return osutil::EnsureDir(op.at(1));
  if (name == "remove") return osutil::RemoveFilePrivileged(op.at(1));
  if (name == "chown") {
    return osutil::Chown(op.at(1), static_cast<uint32_t>(std::stoul(op.at(2))),
                         static_cast<uint32_t>(std::stoul(op.at(3))));
  }
  if (name == "claim") return osutil::ClaimOwnership(op.at(1));
  if (name == "trees") {
    auto removal = osutil::RemoveTreesPrivileged(std::vector<std::string>(op.begin() + 1, op.end()));
    for (const auto& l : removal.left) out.Write(strfmt::Sprintf("left %s: %s\n", l.path, l.err));
    return removal.elevated;
  }
  if (name == "domain") return domainmodel::Store(op.at(1)).MakeDomainFiles(op.at(2));
  if (name == "read") {
    auto data = osutil::ReadFilePrivileged(op.at(1));
    if (!data) return data.error();
    out.Write(*data);
    return {};
  }
  if (name == "loop") {
    size_t size = std::stoul(op.at(2));
    std::string a(size, 'A'), b(size, 'B');
    for (unsigned long i = 0;; ++i) {
      if (auto e = osutil::WriteFileAtomic(op.at(1), i % 2 ? b : a, 0644)) return e;
    }
  }
  if (name == "race") {
    // "race <ms> [until=<file>] <path>=<bait>...": the race also ends once
    // the file exists (the caller's own bound).
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(op.at(1)));
    size_t first = 2;
    std::string until;
    if (op.size() > 2 && op[2].starts_with("until=")) until = op[first++].substr(6);
    std::error_code ec;
    unsigned long attempts = 0, landed = 0;
    while (std::chrono::steady_clock::now() < end && (until.empty() || !std::filesystem::exists(until, ec))) {
      for (size_t i = first; i < op.size(); ++i) {
        size_t eq = op[i].find('=');
        ++attempts;
        if (swapOnce(op[i].substr(0, eq), op[i].substr(eq + 1))) ++landed;
      }
    }
    for (size_t i = first; i < op.size(); ++i) {
      size_t eq = op[i].find('=');
      putBack(op[i].substr(0, eq), op[i].substr(eq + 1));
    }
    out.Write(strfmt::Sprintf("attempts=%d landed=%d\n", attempts, landed));
    return {};
  }
  if (name == "lock") {
    auto handle = zunlock::Acquire(op.at(1));
    if (!handle) {
      out.Write(strfmt::Sprintf("held=%v permission=%v\n", errors::Is(handle.error(), zunlock::ErrLockHeld),
                                errors::IsPermission(handle.error())));
      return handle.error();
    }
    out.Write(*handle ? "locked\n" : "unlocked\n");
    if (op.size() > 2) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(op[2])));
    return {};
  }
  return errors::New("unknown operation " + name);
}

}  // namespace

int main(int argc, char** argv) { return driver::RunOps(argc, argv, runOp); }
