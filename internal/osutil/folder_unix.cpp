// A folder held by a descriptor on unix systems: every call is an *at()
// call on that descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file.h"
#include "pathutil/pathutil.h"
#include "rootstep/files_unix.h"
#include "statinfo_unix.h"

namespace zun::osutil {

using rootstep::factsOf;
using rootstep::Fd;
using rootstep::FolderFacts;
using rootstep::movedMeanwhile;
using rootstep::openFolderForRoot;
using rootstep::openForWriteAt;
using rootstep::openRegularAt;

// The descriptor is closed only while it is held; a moved-from folder carries -1, so its
// destructor closes nothing and the descriptor is never closed twice.
Folder::~Folder() {
  if (fd_ >= 0) close(fd_);
}

// The source is left at -1 so that only the new object ever closes the descriptor; path and facts
// are taken as they are.
Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), rootOnly_(other.rootOnly_), uid_(other.uid_), gid_(other.gid_) {
  other.fd_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before the other's is taken, or it would leak; the
    // self-check keeps a self-move from closing the descriptor it is about to keep.
    if (fd_ >= 0) close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    rootOnly_ = other.rootOnly_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    other.fd_ = -1;
  }
  return *this;
}

// Takes ownership of fd and records what factsOf reports about it (rootOnly, uid, gid) at this
// moment; OpenRegular and OwnerOfNew later use these recorded facts.
Folder Folder::adopt(int fd, std::string path) {
  Folder f;
  f.path_ = std::move(path);
  f.fd_ = fd;
  FolderFacts facts = factsOf(fd);
  f.rootOnly_ = facts.rootOnly;
  f.uid_ = facts.uid;
  f.gid_ = facts.gid;
  return f;
}

Result<Folder> Folder::Open(const std::string& path, bool create) {
  if (geteuid() == 0) {
    // With an effective uid of 0 the folder is reached through openFolderForRoot, and release()
    // hands its descriptor to the Folder, which then closes it.
    auto fd = openFolderForRoot(path, create);
    if (!fd) return Fail(fd.error());
    return adopt(fd->release(), path);
  }
  // An ordinary run goes where its own links lead (and makes what it may
  // not make through sudo, as every folder).
  if (create) {
    if (auto err = EnsureDir(path)) return Fail(err);
  }
  // An O_PATH descriptor only anchors the *at() calls; Chmod and Sync reopen it, because fchmod
  // and fsync do not accept it.
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathError("open", path, errno));
  return adopt(fd, path);
}

std::string Folder::Join(const std::string& name) const { return pathutil::Join({path_, name}); }

Result<FileInfo> Folder::Lstat(const std::string& name) const {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW describes a link at name as the link itself.
  if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errors::PathError("lstat", Join(name), errno));
  return toInfo(st);
}

Result<Folder> Folder::subFolder(const std::string& name, int flags) const {
  // O_NOFOLLOW makes a link at name fail with ELOOP, which is reported as ENOTDIR. Sub passes
  // O_PATH here and MakeSub passes O_RDONLY.
  int fd = openat(fd_, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathError("open", Join(name), errno == ELOOP ? ENOTDIR : errno));
  return adopt(fd, Join(name));
}

Result<Folder> Folder::Sub(const std::string& name) const { return subFolder(name, O_PATH); }

Result<Folder> Folder::MakeSub(const std::string& name) const {
  std::string path = Join(name);
  if (mkdirat(fd_, name.c_str(), 0700) != 0) return Fail(errors::PathError("mkdir", path, errno));
  auto sub = subFolder(name, O_RDONLY);
  // The entry just made that cannot be opened as a folder without following a link is reported as
  // moved in the meantime.
  if (!sub) return Fail(movedMeanwhile(path));
  // Another folder put in its place between the two calls is not the one
  // made here.
  struct stat st {};
  // A folder made here is owned by the effective uid and, being made with 0700 (a umask only
  // removes bits), has no group or other bits; a folder with mode 0755 or another owner fails this
  // check.
  if (fstat(sub->fd_, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return Fail(movedMeanwhile(path));
  }
  return sub;
}

Result<File> Folder::CreateNew(const std::string& name, uint32_t mode) const {
  std::string path = Join(name);
  auto opened = openForWriteAt(fd_, name, path, mode, true);
  if (!opened) return Fail(opened.error());
  File f(opened->fd, path);
  // fchmod sets mode on the open file whatever the creation left in place. On failure errno is
  // saved first, because Close and unlinkat can change it, and the new name is removed so no file
  // of the wrong mode stays.
  if (fchmod(opened->fd, mode) != 0) {
    int e = errno;
    f.Close();
    unlinkat(fd_, name.c_str(), 0);
    return Fail(errors::PathError("chmod", path, e));
  }
  return f;
}

Result<File> Folder::OpenRegular(const std::string& name) const {
  std::string path = Join(name);
  auto fd = openRegularAt(fd_, name, path, FolderFacts{rootOnly_, false, uid_, gid_});
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

Error Folder::Rename(const std::string& from, const std::string& to) const {
  // Both descriptors are this folder, so the entry moves only within it; an existing to is
  // replaced as renameat does.
  if (renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return errors::LinkError("rename", Join(from), Join(to), errno);
  return {};
}

Error Folder::RenameNoReplace(const std::string& from, const std::string& to) const {
  return rootstep::RenameNoReplaceAt(fd_, from, fd_, to, Join(from), Join(to));
}

Error Folder::Exchange(const std::string& a, const std::string& b) const {
  // RENAME_EXCHANGE swaps the two existing names in one step.
  if (renameat2(fd_, a.c_str(), fd_, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  int e = errno;
  // A file system (or kernel) without the exchange.
  if (e == EINVAL || e == ENOSYS || e == ENOTSUP) return exchangeByRenames(*this, a, b);
  return errors::LinkError("exchange", Join(a), Join(b), e);
}

std::vector<Leftover> Folder::RemoveTree(const std::string& name) const { return rootstep::RemoveTreeAt(fd_, name, Join(name)); }

// True only when name, not followed if it is a link, is currently a folder with the same device
// and inode as sub's descriptor; any failed stat gives false.
bool Folder::Holds(const std::string& name, const Folder& sub) const {
  struct stat entry {}, held {};
  return fstatat(fd_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && fstat(sub.fd_, &held) == 0 &&
         S_ISDIR(entry.st_mode) && entry.st_dev == held.st_dev && entry.st_ino == held.st_ino;
}

namespace {

// The folder opened for real (fchmod and fsync take no O_PATH descriptor).
Result<Fd> reopened(int fd, const std::string& path) {
  // Opening "." relative to the descriptor yields the same folder again, now readable; the Fd
  // closes it when the caller's result goes away.
  Fd own(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return Fail(errors::PathError("open", path, errno));
  return own;
}

}  // namespace

Error Folder::Chmod(uint32_t mode) const {
  auto own = reopened(fd_, path_);
  if (!own) return own.error();
  if (fchmod(own->get(), mode) != 0) return errors::PathError("chmod", path_, errno);
  return {};
}

Error Folder::Chown(uint32_t uid, uint32_t gid) const {
  // An empty name with AT_EMPTY_PATH applies the change to the descriptor itself, which works on
  // the O_PATH descriptor without reopening.
  if (fchownat(fd_, "", uid, gid, AT_EMPTY_PATH) != 0) return errors::PathError("chown", path_, errno);
  return {};
}

Error Folder::Sync() const {
  auto own = reopened(fd_, path_);
  if (!own) return own.error();
  // EINVAL, which fsync gives for a descriptor that does not support syncing, counts as success.
  if (fsync(own->get()) != 0 && errno != EINVAL) return errors::PathError("sync", path_, errno);
  return {};
}

std::optional<Owner> Folder::OwnerOfNew() const {
  // Only a root run in a folder not owned by uid 0 yields an owner; for example, root in a folder
  // of uid 1000 and gid 1000 gets {1000, 1000}, while a non-root run or a root-owned folder gets
  // none.
  if (geteuid() != 0 || uid_ == 0) return std::nullopt;
  return Owner{uid_, gid_};
}

}  // namespace zun::osutil
