// The file calls whose steps may be taken with root rights, on unix
// systems: the routines osutil offers under the same names hand their work
// here. In a run that is root itself each goes through the walk
// (walk_unix.h) and acts from what it holds; in an ordinary run the plain
// call is tried first and, where the routine falls back, one sudo script
// standing in the checked folder takes the step.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rootstep.h"
#include "walk_unix.h"

namespace zun::rootstep {

// ---- Plain calls that have a root form ----

// Creates the folder and its missing parents; each folder it creates gets
// exactly mode, whatever the umask.
Error MkdirAll(const std::string& path, uint32_t mode);
// A file, link or empty folder.
Error Remove(const std::string& path);
// Removes the path and everything under it (a link itself, never its
// target). Walks with descriptors, so depth is no limit; goes on past what
// it cannot remove and returns that. A missing path is no error.
std::vector<Leftover> RemoveTree(const std::string& path);
// RemoveTree of the entry name in the folder open at dirFd (AT_FDCWD: name
// is a path), shown as path: a folder swapped on the way meanwhile cannot
// redirect it.
std::vector<Leftover> RemoveTreeAt(int dirFd, const std::string& name, const std::string& path);
// Writes directly (create or truncate); not atomic. A file it creates gets
// exactly mode, whatever the umask, and is removed again when its content
// could not be written whole.
Error WriteFile(const std::string& path, std::string_view data, uint32_t mode);
// The descriptor of the regular file at path opened for reading (links
// followed where they may be); root's own run reads through the walk.
Result<int> OpenRegular(const std::string& path);
// The file at path opened for writing, never through a link at the name:
// exclusive makes a new file only; fixMode gives it exactly the mode.
Result<int> OpenForWrite(const std::string& path, uint32_t mode, bool exclusive, bool fixMode);
Error Chmod(const std::string& path, uint32_t mode);
// With root rights: the folder at path reached by the walk, opened for
// reading its entries (O_RDONLY | O_DIRECTORY); the caller closes it.
Result<int> OpenFolderToList(const std::string& path);
// One entry of a folder: its name and its kind (a DT_* value), looked at
// without following a link where the file system does not tell the kind;
// DT_UNKNOWN when the entry went meanwhile.
struct ListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};
// The entries of the folder open at dirFd, without "." and "..", in the
// order the system gives them; dirFd stays open. An entry that goes while
// the folder is read is no error (errno is cleared before each read of an
// entry); shown names the folder in messages.
Result<std::vector<ListedEntry>> ListFolderAt(int dirFd, const std::string& shown);
// osutil's single-step calls (file.h): with root rights each acts on the
// entries of the folders the walk holds.
Error Rename(const std::string& from, const std::string& to);
Error RenameNoReplace(const std::string& from, const std::string& to);
// The one body of the renames that never replace: the entry fromName of
// the folder at fromDir becomes toName of the folder at toDir (AT_FDCWD:
// the names are paths); from and to name them in messages. A taken name
// fails with EEXIST. renameat2 with RENAME_NOREPLACE where the file system
// has the flag; else a file is linked under the new name (which the
// system refuses when it is taken) and its old name removed, and a folder
// takes the place of an empty folder made for it under the new name.
Error RenameNoReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                        const std::string& from, const std::string& to);
Error Symlink(const std::string& target, const std::string& link);
Error Mkdir(const std::string& path, uint32_t mode);
Result<std::string> MkdirTemp(const std::string& dir, const std::string& prefix);

// ---- The privileged routines (osutil.h tells what each does) ----

Error EnsureDir(const std::string& dir);
// The atomic write shared by the plain and the privileged routine.
Error AtomicWrite(const std::string& path, std::string_view data, const WriteSpec& spec);
// The write again, through the sudo script.
Error WriteElevated(const std::string& path, std::string_view data, const WriteSpec& spec);
Result<std::string> ReadFilePrivileged(const std::string& path);
Error RemoveFilePrivileged(const std::string& path);
TreeRemoval RemoveTreesPrivileged(const std::vector<std::string>& paths);

Error Chown(const std::string& path, uint32_t uid, uint32_t gid);
Error ClaimOwnership(const std::string& dir);
// EnsureOwnedBy's change, once the account is known and the owner differs;
// user names it in messages.
Error GiveTo(const std::string& path, uint32_t uid, uint32_t gid, const std::string& user);

}  // namespace zun::rootstep
