// How a host's pair changes: the new pair is put together in a folder
// beside the host's folder, with the records the host's folder holds, and
// the two folders trade places in one step. The web server therefore never
// finds a certificate beside another certificate's key, whenever the run
// stops, and the previous folder stays whole beside the new one until the
// change is kept or undone.
//
// certbot's hook runs this with root rights inside a folder that the
// certificates' owner controls. Every step therefore works from folders
// held open (osutil::Folder): the new folder is made there and filled
// with files created new, never through a link, and only then handed to
// the owner; the host's records are read without following a link, and
// only as the owner could read them; the trade of places is checked to
// have put the folder made here in the host's place.
#include <cerrno>

#include "domainmodel/names.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "ssl.h"
#include "strfmt/strfmt.h"

namespace zun::ssl {

namespace {

// Records are a few hundred bytes, a certificate chain a few kilobytes.
constexpr size_t kMaxHostFile = 1 << 20;

// The host's records travel with its folder. Every sync writes its own
// sync.json again; ssl.json has no other copy.
struct Record {
  const char* name;
  bool rewritten;
};
const Record kRecords[] = {{"ssl.json", false}, {"sync.json", true}};

Error refusedLink(const std::string& path) { return Errorf("refusing to write %s: it is a symbolic link", path); }

// A file of the new folder, whole and on the disk before the folders trade
// places; kept open for its hand-over.
Result<osutil::File> writeNew(const osutil::Folder& dir, const std::string& name, std::string_view data,
                              uint32_t mode) {
  auto f = dir.CreateNew(name, mode);
  if (!f) return f;
  if (auto err = f->Write(data)) return Fail(err);
  if (auto err = f->Sync()) return Fail(err);
  return f;
}

// The text of a record of the host's folder and its mode; nullopt when it
// is not one to carry: none by that name, one this run may not read for
// the owner (a record of root's that a root run left), or a sync record
// that is no regular file (a link there is never followed; the sync
// writes its own). An ssl.json that stands there as something else (a
// link, a pipe, a second name of another file) fails the change: left
// behind, the record would be lost with the previous folder.
Result<std::optional<std::pair<std::string, uint32_t>>> readRecord(const osutil::Folder& dir, const Record& record) {
  const std::string name = record.name;
  auto info = dir.Lstat(name);
  if (!info) return std::nullopt;
  if (!info->isRegular) {
    if (record.rewritten) return std::nullopt;
    return Fail(rootstep::NotRegular(dir.Join(name)));
  }
  auto f = dir.OpenRegular(name);
  if (!f) {
    if (errors::IsPermission(f.error())) return std::nullopt;
    if (record.rewritten && rootstep::RefusedForRoot(f.error())) return std::nullopt;
    return Fail(f.error());
  }
  auto st = f->Stat();
  if (!st) return Fail(st.error());
  std::string data;
  char buf[16384];
  while (true) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (data.size() + *n > kMaxHostFile) return Fail(Errorf("read %s: larger than %d bytes", f->Name(), kMaxHostFile));
    data.append(buf, *n);
  }
  return std::make_pair(std::move(data), st->mode & 0777);
}

}  // namespace

// What a stopped run left beside the host's folder: a new pair that never
// took the host folder's place, or the previous folder after it did;
// neither is needed. A root run stopped before its hand-over leaves a
// folder of root's, which the owner's run removes with elevated rights.
Error clearLeftovers(const osutil::Folder& hosts, const std::string& aside) {
  for (const auto& name : {osutil::ExchangeSide(aside), aside}) {
    auto left = hosts.RemoveTree(name);
    if (left.empty()) continue;
    bool permission = false;
    for (const auto& l : left) permission = permission || errors::IsPermission(l.err);
    if (!permission) return left.front().err;
    auto removal = osutil::RemoveTreesPrivileged({hosts.Join(name)});
    if (removal.elevated) return removal.elevated;
    if (!removal.left.empty()) return removal.left.front().err;
  }
  return {};
}

namespace {

// The error of a new folder that something else took the place of before
// it became the host's.
Error replacedMeanwhile(const std::string& path) {
  return Errorf("%s changed (a symbolic link or a moved folder) while the new pair was put together there; the "
                "host's folder stays as it was",
                path);
}

}  // namespace

std::string pairStagingDir(const std::string& sslRoot, const std::string& host) {
  return pathutil::Join({sslRoot, "hosts", ".zun-pair-" + host});
}

PairChange::PairChange(PairChange&& other) noexcept
    : hosts_(std::move(other.hosts_)), previous_(std::move(other.previous_)), host_(std::move(other.host_)),
      aside_(std::move(other.aside_)), swapped_(other.swapped_), hadHostDir_(other.hadHostDir_) {
  other.aside_.clear();
  other.swapped_ = false;
}

PairChange& PairChange::operator=(PairChange&& other) noexcept {
  if (this != &other) {
    if (hosts_ && !aside_.empty()) hosts_->RemoveTree(aside_);
    hosts_ = std::move(other.hosts_);
    previous_ = std::move(other.previous_);
    host_ = std::move(other.host_);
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
  if (hosts_ && !aside_.empty()) hosts_->RemoveTree(aside_);
}

Error PairChange::keepAside(const Error& err) {
  // Without a previous folder the new one is still in the host's place and
  // nothing lies beside it.
  if (!hadHostDir_ || aside_.empty()) return err;
  const osutil::Folder& hosts = *hosts_;
  // Out of the way of the next change, which clears the staging name.
  std::string kept = aside_;
  for (int n = 1; n <= 100; ++n) {
    std::string name = strfmt::Sprintf(".zun-kept-%s-%d", host_, n);
    Error moved = hosts.RenameNoReplace(aside_, name);
    if (!moved) {
      kept = name;
      break;
    }
    if (!errors::IsErrno(moved, EEXIST)) break;
  }
  aside_.clear();
  return Errorf("%w; the folder beside it is kept as it is, in %s", err, hosts.Join(kept));
}

Error PairChange::Rollback() {
  if (!swapped_) return {};
  const osutil::Folder& hosts = *hosts_;
  Error err = hadHostDir_ ? hosts.Exchange(aside_, host_) : hosts.RenameNoReplace(host_, aside_);
  // The previous pair beside the host's folder may be its only copy now.
  if (err) return keepAside(err);
  swapped_ = false;
  // Something put in place of the previous folder beside the host's never
  // becomes the host's folder: the new pair stays.
  if (previous_ && !hosts.Holds(host_, *previous_)) {
    if (auto again = hosts.Exchange(aside_, host_)) return keepAside(again);
    swapped_ = true;
    return replacedMeanwhile(hosts.Join(aside_));
  }
  return {};
}

Result<Pair> placePair(const std::string& sslRoot, const std::string& host, const std::string& cert,
                       const std::string& key, uint32_t certMode, const std::optional<osutil::Owner>& owner) {
  if (auto err = domainmodel::ValidateDomainName(host)) return Fail(err);
  std::string dir = HostDir(sslRoot, host);
  auto [certPath, keyPath] = ManagedPaths(sslRoot, host);
  auto opened = osutil::Folder::Open(pathutil::Join({sslRoot, "hosts"}), true);
  if (!opened) return Fail(opened.error());
  const std::string aside = ".zun-pair-" + host;
  // A run stopped inside an exchange made of renames: the host's folder
  // goes back in place before it is looked at.
  if (auto err = osutil::RecoverExchange(*opened, aside, host)) return Fail(err);

  std::optional<osutil::Folder> current;
  if (auto info = opened->Lstat(host)) {
    if (info->isSymlink) return Fail(refusedLink(dir));
    auto sub = opened->Sub(host);
    if (!sub) return Fail(sub.error());
    for (const auto& path : {certPath, keyPath}) {
      auto managed = sub->Lstat(pathutil::Base(path));
      if (managed && managed->isSymlink) return Fail(refusedLink(path));
    }
    current = std::move(*sub);
  } else if (!errors::IsNotExist(info.error())) {
    return Fail(info.error());
  }
  if (auto err = clearLeftovers(*opened, aside)) return Fail(err);

  PairChange change;
  change.hosts_ = std::move(*opened);
  const osutil::Folder& hosts = *change.hosts_;
  change.host_ = host;
  auto staged = hosts.MakeSub(aside);
  if (!staged) return Fail(staged.error());
  // From here on the new folder is this change's, and goes when it fails.
  change.aside_ = aside;

  // The pair, then the host's records (the folder is exchanged whole).
  std::vector<std::pair<osutil::File, std::string>> files;
  auto add = [&](const std::string& name, std::string_view data, uint32_t mode) -> Error {
    auto f = writeNew(*staged, name, data, mode);
    if (!f) return f.error();
    files.emplace_back(std::move(*f), pathutil::Join({dir, name}));
    return {};
  };
  if (auto err = add(pathutil::Base(certPath), cert, certMode)) return Fail(err);
  if (auto err = add(pathutil::Base(keyPath), key, 0600)) return Fail(err);
  if (current) {
    for (const auto& r : kRecords) {
      auto record = readRecord(*current, r);
      if (!record) return Fail(record.error());
      if (!*record) continue;
      if (auto err = add(r.name, (*record)->first, (*record)->second)) return Fail(err);
    }
  }

  // Handed over only now that everything in it is written; what root makes
  // in a folder of the owner's becomes the owner's even when no owner is
  // named.
  std::optional<osutil::Owner> to = owner ? owner : hosts.OwnerOfNew();
  for (auto& [f, managed] : files) {
    if (to) {
      if (auto err = f.Chown(to->uid, to->gid)) return Fail(Errorf("cannot give %s to uid %d: %w", managed, to->uid, err));
    }
    if (auto err = f.Close()) return Fail(err);
  }
  if (to) {
    if (auto err = staged->Chown(to->uid, to->gid)) return Fail(Errorf("cannot give %s to uid %d: %w", dir, to->uid, err));
  }
  if (auto err = staged->Chmod(0755)) return Fail(err);
  if (auto err = staged->Sync()) return Fail(err);

  bool had = current.has_value();
  if (auto err = had ? hosts.Exchange(aside, host) : hosts.RenameNoReplace(aside, host)) return Fail(err);
  // Another entry put in the new folder's place meanwhile (a link) never
  // stays the host's folder: it goes back where it was found.
  if (!hosts.Holds(host, *staged)) {
    if (auto undo = had ? hosts.Exchange(aside, host) : hosts.RenameNoReplace(host, aside)) return Fail(undo);
    return Fail(replacedMeanwhile(hosts.Join(aside)));
  }
  change.hadHostDir_ = had;
  change.swapped_ = true;
  change.previous_ = std::move(current);
  return Pair{certPath, keyPath, std::move(change)};
}

}  // namespace zun::ssl
