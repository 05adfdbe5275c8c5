// How a host's pair changes: the new pair is put together in a folder
// beside the host's folder, with the records the host's folder holds, and
// the two folders trade places in one step. The web server therefore never
// finds a certificate beside another certificate's key, whenever the run
// stops, and the previous folder stays whole beside the new one until the
// change is kept or undone.
#include "domainmodel/names.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "ssl.h"

namespace zun::ssl {

namespace {

// Records are a few hundred bytes, a certificate chain a few kilobytes.
constexpr size_t kMaxHostFile = 1 << 20;

// The managed files are written with root rights by the renewal hook: a
// symbolic link put in their place (or the folder's) must not redirect that
// write.
Error refuseLinkAt(const std::string& path) {
  auto info = osutil::Lstat(path);
  if (info && info->isSymlink) return Errorf("refusing to write %s: it is a symbolic link", path);
  return {};
}

// A file of the new folder, on the disk before the folders trade places.
Error writeSynced(const std::string& path, std::string_view data, uint32_t mode) {
  auto f = osutil::File::Create(path, mode);
  if (!f) return f.error();
  if (auto err = f->Write(data)) return err;
  if (auto err = f->Sync()) return err;
  return f->Close();
}

}  // namespace

std::string pairStagingDir(const std::string& sslRoot, const std::string& host) {
  return pathutil::Join({sslRoot, "hosts", ".zun-pair-" + host});
}

PairChange::PairChange(PairChange&& other) noexcept
    : hostDir_(std::move(other.hostDir_)), aside_(std::move(other.aside_)), swapped_(other.swapped_),
      hadHostDir_(other.hadHostDir_) {
  other.aside_.clear();
  other.swapped_ = false;
}

PairChange& PairChange::operator=(PairChange&& other) noexcept {
  if (this != &other) {
    if (!aside_.empty()) osutil::RemoveAll(aside_);
    hostDir_ = std::move(other.hostDir_);
    aside_ = std::move(other.aside_);
    swapped_ = other.swapped_;
    hadHostDir_ = other.hadHostDir_;
    other.aside_.clear();
    other.swapped_ = false;
  }
  return *this;
}

// What is beside the host's folder now is never needed again: the previous
// folder once the change is kept, or a new one that never took its place.
PairChange::~PairChange() {
  if (!aside_.empty()) osutil::RemoveAll(aside_);
}

Error PairChange::Rollback() {
  if (!swapped_) return {};
  Error err = hadHostDir_ ? osutil::Exchange(aside_, hostDir_) : osutil::Rename(hostDir_, aside_);
  if (!err) swapped_ = false;
  return err;
}

Result<Pair> placePair(const std::string& sslRoot, const std::string& host, const std::string& cert,
                       const std::string& key, uint32_t certMode, const PairOwner& own) {
  return changePair(sslRoot, host, [&](const std::string& certPath, const std::string& keyPath) -> Error {
    if (auto err = writeSynced(certPath, cert, certMode)) return err;
    return writeSynced(keyPath, key, 0600);
  }, own);
}

Result<Pair> changePair(const std::string& sslRoot, const std::string& host, const PairWriter& write,
                        const PairOwner& own) {
  if (auto err = domainmodel::ValidateDomainName(host)) return Fail(err);
  std::string dir = HostDir(sslRoot, host);
  auto [certPath, keyPath] = ManagedPaths(sslRoot, host);
  const std::string aside = pairStagingDir(sslRoot, host);
  // A run stopped inside an exchange made of renames: the host's folder
  // goes back in place before it is looked at.
  if (auto err = osutil::RecoverExchange(aside, dir)) return Fail(err);
  for (const auto& path : {dir, certPath, keyPath}) {
    if (auto err = refuseLinkAt(path)) return Fail(err);
  }
  if (auto err = osutil::EnsureDir(pathutil::Dir(dir))) return Fail(err);

  // A folder left beside the host's by a run that was stopped is either a
  // new pair that never took the host folder's place or the previous
  // folder after it did: neither is needed.
  PairChange change;
  change.hostDir_ = dir;
  change.aside_ = aside;
  for (const auto& left : {osutil::ExchangeSide(change.aside_), change.aside_}) {
    if (auto err = osutil::RemoveAll(left)) return Fail(err);
  }
  if (auto err = osutil::Mkdir(change.aside_, 0755)) {
    change.aside_.clear();
    return Fail(err);
  }
  // The folder's mode is the umask's otherwise.
  if (auto err = osutil::Chmod(change.aside_, 0755)) return Fail(err);
  // Its owner first: a run stopped while it fills the folder leaves one
  // that the owner's next run can clear.
  if (own) {
    if (auto err = own(change.aside_, dir)) return Fail(err);
  }

  // The host's records come along (the folder is exchanged whole); the
  // pair is the new one. Only the files the folder is made of go, each by
  // its own name and never through a link: certbot's hook fills the new
  // folder with root rights inside a folder that its owner controls, so no
  // name and no link of the owner's choosing may become a file that root
  // writes, reads for the owner or hands over.
  auto current = osutil::ReadDir(dir);
  change.hadHostDir_ = current.has_value();
  if (!current && !errors::IsNotExist(current.error())) return Fail(current.error());
  std::vector<std::string> names;
  for (const auto& record : {stateFile(sslRoot, host), syncFile(sslRoot, host)}) {
    auto info = osutil::Lstat(record);
    if (!info || !info->isRegular) continue;
    auto data = osutil::ReadRegularFile(record, kMaxHostFile);
    if (!data) return Fail(data.error());
    std::string name = pathutil::Base(record);
    if (auto err = writeSynced(pathutil::Join({change.aside_, name}), *data, info->mode & 0777)) return Fail(err);
    names.push_back(name);
  }

  std::string stagedCert = pathutil::Join({change.aside_, pathutil::Base(certPath)});
  std::string stagedKey = pathutil::Join({change.aside_, pathutil::Base(keyPath)});
  if (auto err = write(stagedCert, stagedKey)) return Fail(err);
  names.push_back(pathutil::Base(certPath));
  names.push_back(pathutil::Base(keyPath));
  if (own) {
    for (const auto& name : names) {
      if (auto err = own(pathutil::Join({change.aside_, name}), pathutil::Join({dir, name}))) return Fail(err);
    }
  }

  // A link put in the new folder's place meanwhile never becomes the
  // host's folder.
  if (auto err = refuseLinkAt(change.aside_)) return Fail(err);
  Error err = change.hadHostDir_ ? osutil::Exchange(change.aside_, dir) : osutil::Rename(change.aside_, dir);
  if (err) return Fail(err);
  change.swapped_ = true;
  return Pair{certPath, keyPath, std::move(change)};
}

}  // namespace zun::ssl
