// A folder held by its path on Windows: the calls are the path calls on
// its entries (no account there can swap a folder for a link of its own to
// lead an Administrator's step elsewhere, as on unix).
#include <cerrno>

#include "file.h"
#include "pathutil/pathutil.h"

namespace zun::osutil {

Folder::~Folder() = default;
Folder::Folder(Folder&& other) noexcept = default;
Folder& Folder::operator=(Folder&& other) noexcept = default;

Result<Folder> Folder::Open(const std::string& path, bool create) {
  if (create) {
    if (auto err = EnsureDir(path)) return Fail(err);
  }
  auto info = Stat(path);
  if (!info) return Fail(info.error());
  if (!info->isDir) return Fail(errors::PathError("open", path, ENOTDIR));
  Folder f;
  f.path_ = path;
  return f;
}

std::string Folder::Join(const std::string& name) const { return pathutil::Join({path_, name}); }

Result<FileInfo> Folder::Lstat(const std::string& name) const { return osutil::Lstat(Join(name)); }

Result<Folder> Folder::Sub(const std::string& name) const {
  auto info = Lstat(name);
  if (!info) return Fail(info.error());
  if (!info->isDir || info->isSymlink) return Fail(errors::PathError("open", Join(name), ENOTDIR));
  Folder f;
  f.path_ = Join(name);
  return f;
}

Result<Folder> Folder::MakeSub(const std::string& name) const {
  if (auto err = Mkdir(Join(name), 0700)) return Fail(err);
  Folder f;
  f.path_ = Join(name);
  return f;
}

Result<File> Folder::CreateNew(const std::string& name, uint32_t mode) const { return File::CreateNew(Join(name), mode); }

Result<File> Folder::OpenRegular(const std::string& name) const {
  if (auto info = Lstat(name); info && info->isSymlink) return Fail(errors::PathError("open", Join(name), ELOOP));
  return File::OpenRegular(Join(name));
}

Error Folder::Rename(const std::string& from, const std::string& to) const { return osutil::Rename(Join(from), Join(to)); }

Error Folder::RenameNoReplace(const std::string& from, const std::string& to) const {
  return osutil::RenameNoReplace(Join(from), Join(to));
}

// Windows has no exchange of two names in one step.
Error Folder::Exchange(const std::string& a, const std::string& b) const { return exchangeByRenames(*this, a, b); }

std::vector<Leftover> Folder::RemoveTree(const std::string& name) const { return osutil::RemoveTree(Join(name)); }

bool Folder::Holds(const std::string&, const Folder&) const { return true; }

Error Folder::Chmod(uint32_t mode) const { return osutil::Chmod(path_, mode); }

Error Folder::Chown(uint32_t, uint32_t) const { return {}; }

Error Folder::Sync() const { return {}; }

std::optional<Owner> Folder::OwnerOfNew() const { return std::nullopt; }

}  // namespace zun::osutil
