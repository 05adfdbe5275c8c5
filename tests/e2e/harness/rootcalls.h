// The check that root acts only through handles: with ZUN_RECORD_ROOT_CALLS
// set, every run of a staged program (zun and the drivers) goes under
// strace, run as root so that sudo keeps its rights under it, and its
// record is read as soon as the run ends, while the sandbox still exists.
// A call that root (effective user 0: a run as root, sudo's children)
// makes by path below a folder another account can change is a failure of
// the test that ran it:
//   open, openat(2), creat, rename*, link*, symlink*, mkdir*, mknod*, chmod,
//   fchmodat, chown, lchown, fchownat, unlink*, rmdir, setxattr, lsetxattr,
//   truncate and execve
// from the working folder or by an absolute path. Calls relative to a
// descriptor other than the working folder act from a held folder and
// pass; so does a single name resolved in the working folder without
// following a link there (and "." itself): the sudo scripts stand in the
// folder they checked (pin) and act on its entries so. /proc, /sys and
// /dev are the kernel's and pass.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace zun::e2e::rootcalls {

// Whether runs are recorded (ZUN_RECORD_ROOT_CALLS is set and non-empty).
bool Recording();

// The command line that runs argv under the recorder, writing one record
// file per process below prefix; account: the account the command runs as
// ("" for this process's own).
std::vector<std::string> Wrap(const std::string& prefix, const std::string& account,
                              const std::vector<std::string>& argv);

// Ends the recorder once the command whose process id the file marks has
// ended (what the command left running goes on untraced); returns when
// that is done or over is set.
void EndWithCommand(const std::string& marks, const std::atomic<bool>& over);

// Reads the records below prefix (and removes them): the calls root made
// by path below a folder another account can change, one line each.
// startUID is the effective user the command started as.
std::vector<std::string> Violations(const std::string& prefix, unsigned startUID);

}  // namespace zun::e2e::rootcalls
