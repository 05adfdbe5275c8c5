// Open files read and written piece by piece (archives, copies, bounded
// reads of files that a repository brings along), and the single-step
// folder calls that the tree swaps need. Errors read "<op> <path>: <reason>".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "osutil.h"

namespace zun::osutil {

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens for reading; symbolic links are followed.
  static Result<File> Open(const std::string& path);
  // Opens for reading only when the path (links followed) is a regular
  // file. Anything else is refused before it is opened (opening a device
  // can itself act on it) and a named pipe cannot block the open: "read
  // <path>: is a directory" or "read <path>: not a regular file".
  static Result<File> OpenRegular(const std::string& path);
  // Creates or truncates a file for writing and gives it exactly the mode,
  // whatever the file-creation mask or an earlier file had. A symbolic link
  // at the path is refused, never written through.
  static Result<File> Create(const std::string& path, uint32_t mode);
  // Creates or truncates a file for writing; a new file gets the mode less
  // the file-creation mask. A symbolic link at the path is refused.
  static Result<File> CreateMasked(const std::string& path, uint32_t mode);
  // Creates a new file for writing with exactly the mode; anything already
  // at the path, a symbolic link too, fails the call with EEXIST.
  static Result<File> CreateNew(const std::string& path, uint32_t mode);

  // The same file opened again for reading from its start, through this
  // handle, never by its path (which may name another file by now): a
  // position of its own, so that a reader can follow this handle's writes.
  Result<File> Reopen() const;
  // Reads up to n bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);
  // Reads up to n bytes at the offset; fewer only at the end of the file.
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset);
  // Writes all of data.
  Error Write(std::string_view data);
  // Flushes what was written to the disk.
  Error Sync();
  // Gives the open file to uid:gid (Windows: nothing).
  Error Chown(uint32_t uid, uint32_t gid);
  Result<FileInfo> Stat() const;
  Error Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Hands the descriptor over (for calls File has none of, flock); the
  // caller closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  const std::string& Name() const { return path_; }

 private:
  friend class Folder;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The content of a regular file of at most limit bytes (OpenRegular's
// rules); a longer file fails with "read <path>: larger than <limit> bytes".
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);
// Hands a regular file's content to onChunk piece by piece, in order
// (OpenRegular's rules); onChunk returns false to stop early, without error.
Error ReadRegularFile(const std::string& path, const std::function<bool(std::string_view)>& onChunk);

// One step within a file system; "rename <from> <to>: <reason>".
Error Rename(const std::string& from, const std::string& to);
// The rename failed only because the two paths lie on different file
// systems (a copy can do what it could not).
bool IsCrossDevice(const Error& err);
// A rename that never replaces: anything already at `to` fails it with
// EEXIST, checked by the system in the same step as the rename.
Error RenameNoReplace(const std::string& from, const std::string& to);

// The name of a new file that must never take the place of another (a
// backup): <stem><ext> in the folder, or <stem>_2<ext>, <stem>_3<ext> ...
// when that is taken. The file is made under its partial name
// (<name>.partial, or <stem>.partial<ext> for a tool that wants the
// extension last) and renamed to the final name only once it is complete,
// so a run that fails or is killed leaves nothing under a good file's name.
class PendingName {
 public:
  PendingName(std::string dir, std::string stem, std::string ext, bool partialKeepsExt = false);
  // Calls create with the partial path of the first number whose final and
  // partial names are both free, and of the next ones while create fails
  // with EEXIST (create must make the file exclusively).
  Error Reserve(const std::function<Error(const std::string& partial)>& create);
  // The partial path that Reserve made.
  const std::string& Partial() const { return partial_; }
  // Renames the partial file to its final name, or to the next free number
  // when that name was taken meanwhile; returns the final path.
  Result<std::string> Publish();

 private:
  std::string numbered(int n) const;
  std::string finalOf(int n) const;
  std::string partialOf(int n) const;
  std::string dir_, stem_, ext_;
  bool partialKeepsExt_;
  int number_ = 0;
  std::string partial_;
};

// A folder held open: each call acts on an entry of this very folder,
// whatever is done meanwhile to the path that led there (unix: a
// descriptor; Windows: its path). With root rights (unix) the way to it
// followed no link another account could change (rootpath_unix.h), no
// entry is reached through a link, and a file read in a folder another
// account can change must be one that account could read itself.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder at path; create: made (0755) with its missing parents.
  static Result<Folder> Open(const std::string& path, bool create);
  const std::string& Path() const { return path_; }
  // The path of an entry, for messages.
  std::string Join(const std::string& name) const;
  // The entry itself, a link not followed.
  Result<FileInfo> Lstat(const std::string& name) const;
  // An existing folder in it; a link there is refused.
  Result<Folder> Sub(const std::string& name) const;
  // A new folder in it that no other account can enter (0700) until
  // Chmod; anything already there fails the call with EEXIST.
  Result<Folder> MakeSub(const std::string& name) const;
  // A new file with exactly the mode; anything already there, a link too,
  // fails the call with EEXIST.
  Result<File> CreateNew(const std::string& name, uint32_t mode) const;
  // A regular file for reading (File::OpenRegular's rules), never through
  // a link at the name.
  Result<File> OpenRegular(const std::string& name) const;
  Error Rename(const std::string& from, const std::string& to) const;
  // A rename that never replaces (RenameNoReplace).
  Error RenameNoReplace(const std::string& from, const std::string& to) const;
  // Trades the places of two entries, folders too. Where the system can,
  // in one step, so that each name always names one of the two (Linux:
  // renameat2 with RENAME_EXCHANGE); elsewhere, and on file systems without
  // that call, in three renames through ExchangeSide(a) (each undone when
  // a later one fails): "exchange <a> <b>: <reason>".
  Error Exchange(const std::string& a, const std::string& b) const;
  // RemoveTree of the entry.
  std::vector<Leftover> RemoveTree(const std::string& name) const;
  // Whether the entry name is the folder sub (unix: the same file; always
  // on Windows, where a folder is its path).
  bool Holds(const std::string& name, const Folder& sub) const;
  Error Chmod(uint32_t mode) const;
  Error Chown(uint32_t uid, uint32_t gid) const;  // Windows: nothing
  // Makes its entries survive a power loss.
  Error Sync() const;
  // The account that what root makes here belongs to: the folder's owner,
  // with root rights in a folder of another account; else none.
  std::optional<Owner> OwnerOfNew() const;

 private:
  std::string path_;
#ifndef _WIN32
  static Folder adopt(int fd, std::string path);
  Result<Folder> subFolder(const std::string& name, int flags) const;
  int fd_ = -1;
  bool rootOnly_ = false;  // only root may change its entries
  uint32_t uid_ = 0;       // its owner
  uint32_t gid_ = 0;
#endif
};

// The three-rename form of Folder::Exchange.
Error exchangeByRenames(const Folder& dir, const std::string& a, const std::string& b);
// Where the three-rename form keeps a's entry between its renames.
std::string ExchangeSide(const std::string& a);
// A three-rename exchange stopped between its renames (a killed run) left
// a's entry at ExchangeSide(a) and a or b without an entry: that entry
// takes the empty name again, so each name names one of the two entries
// (exchanged or not). Nothing to do when no side entry is there; one left
// beside two entries stays for the caller.
Error RecoverExchange(const Folder& dir, const std::string& a, const std::string& b);

// Whether a folder entry of this name is reached by that name: the Windows
// API drops a trailing dot or space from a path, so "notes." opens "notes".
bool NameOpensAsItself(std::string_view name);
// Creates one folder; fails when anything exists at the path.
Error Mkdir(const std::string& path, uint32_t mode);
// Creates a new folder (mode 0700) in dir whose name is the prefix and a
// random suffix; returns its path.
Result<std::string> MkdirTemp(const std::string& dir, const std::string& prefix);
Error Chmod(const std::string& path, uint32_t mode);
Result<std::string> Readlink(const std::string& path);
// The absolute path with every symbolic link resolved; fails when a link
// points to nothing.
Result<std::string> RealPath(const std::string& path);

}  // namespace zun::osutil
