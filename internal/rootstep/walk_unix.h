// Where a step taken with root rights lands, and the held folders it acts
// from. The walk goes one name at a time from a folder it holds open, never
// through a symbolic link that an account other than root could have made
// or changed (a link is followed only when it is root's, in a folder only
// root can change), and never resolves a path it has checked again: each
// step after it works from the descriptors the walk handed over.
#pragma once

#include <fcntl.h>

#include <string>

#include "errors/errors.h"
#include "rootstep.h"

namespace zun::rootstep {

// A descriptor that this object closes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; the caller closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Who may change the entries of a folder, as its record said when it was
// opened.
struct FolderFacts {
  bool rootOnly = false;   // only root may add, replace or remove entries
  bool ownerOnly = false;  // only its owner and root may
  uint32_t uid = 0;       // its owner
  uint32_t gid = 0;
};
FolderFacts factsOf(int dirFd);

struct RootTarget {
  Fd fd;             // the folder reached, held open (O_PATH)
  std::string dir;   // its path, without links ("/" for the top)
  std::string rest;  // the entry in it; where a folder on the way is
                     // missing or this account cannot search, the rest of
                     // the path (only root sees there)
  bool hidden = false;
  FolderFacts facts;  // of the folder held
  Fd entry;           // the entry itself (O_PATH, never a link that was
                      // followed), when it exists
};

// Walks the path as the kernel would, refusing a link that a non-root
// account owns or whose folder such an account can write, and a folder this
// account cannot look into that such an account can change. followFinal:
// a link at the end is followed (writes, reads) or is itself the entry
// (removals, ownership changes).
Result<RootTarget> resolveForRoot(const std::string& path, bool followFinal);

// resolveForRoot for a step on one entry by its name in the folder held:
// a folder missing on the way, or a walk that fails for a reason of the
// system's, fails as "<op> <path>: <reason>" (a refusal stays as it is).
Result<RootTarget> rootEntryOf(const std::string& path, bool followFinal, const char* op);

// Where a step on the entry of path acts: with root rights, the folder the
// walk holds (rootEntryOf) and the entry's name there; else the path
// itself (AT_FDCWD).
struct EntryAt {
  Fd held;
  int dirFd = AT_FDCWD;
  std::string name;
};
Result<EntryAt> entryAt(const std::string& path, bool followFinal, const char* op);

// The folder at path held open, reached by resolveForRoot; with create,
// the folders missing at the end of the way are made there, one at a time
// from the folder before (mkdirat, then opened without following a link
// and checked to be the one made, then given exactly mode and, in a folder
// of another account, that account as owner).
Result<Fd> openFolderForRoot(const std::string& path, bool create, uint32_t mode = 0755,
                             FolderFacts* facts = nullptr);
// The same for the folders of rest (a relative path of names) made one by
// one below the held folder, whose path is fromPath.
Result<Fd> makeFoldersAt(Fd from, const std::string& fromPath, const std::string& rest, uint32_t mode,
                         FolderFacts* facts);

// Opens the entry name of the folder at dirFd (AT_FDCWD: name is a path)
// for writing, never through a link. exclusive: a new file only, anything
// there fails with EEXIST. Otherwise a file that is there is opened
// without blocking on a pipe, used only when it is a regular file (with
// one link, when root writes it) and emptied. The mode is the new file's,
// less the umask; shown names the file in messages.
struct OpenedForWrite {
  int fd = -1;
  bool created = false;
};
Result<OpenedForWrite> openForWriteAt(int dirFd, const std::string& name, const std::string& shown, uint32_t mode,
                                      bool exclusive);

// Opens the entry name of the folder held at dirFd for reading: never
// through a link, never blocking on a pipe, a regular file only. In a
// folder that an account other than root can change (facts), a file with
// more than one link, or one that the folder's owner could not read, is
// refused: root rights never read a file for an account that it could not
// read itself. shown names the file in messages.
Result<int> openRegularAt(int dirFd, const std::string& name, const std::string& shown, const FolderFacts& facts);

// The text of the link name in the folder at dirFd (AT_FDCWD: name is a
// path; "" with an O_PATH descriptor of the link itself), whatever its
// length; shown names it in messages.
Result<std::string> readLinkAt(int dirFd, const std::string& name, const std::string& shown);

// Twelve letters and digits for the names of new temporary entries.
std::string randomSuffix();

// A refusal of the walk (errRefusedForRoot, rootstep.h): no elevation
// can mend it.
Error refusedForRoot(std::string message);

// The error of a step whose folder or entry turned into another one (a
// link or a moved folder) between the check and the step.
Error movedMeanwhile(const std::string& path);

// The shell function "pin <folder> [<owner uid>]": into the folder, status
// 5 when that is no longer the folder the check found (a link or a moved
// folder on the way), status 6 when an account other than root could add,
// replace or remove its entries. With an owner uid, a folder of that
// account that only it (and root) may change passes too.
extern const char* const kPinFunction;
// The start of the elevated scripts that act in one folder: pin "$1"
// strictly, then the script's own arguments start at $1.
extern const char* const kPinnedScriptHead;
// The same, for the steps that may act inside the invoking account's own
// folder: pin "$1" "$2", then the script's arguments start at $1.
extern const char* const kOwnPinnedScriptHead;

}  // namespace zun::rootstep
