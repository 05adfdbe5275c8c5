// The readers built on File and the naming of new files, the same on every
// platform.
#include "file.h"

#include <cerrno>

#include "pathutil/pathutil.h"
#include "osutil.h"

namespace zun::osutil {

namespace {

// Reads an open file piece by piece until the end or until onChunk says
// enough.
Error readChunks(File& f, const std::function<bool(std::string_view)>& onChunk) {
  char buf[65536];
  while (true) {
    auto n = f.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0 || !onChunk(std::string_view(buf, *n))) break;
  }
  return {};
}

}  // namespace

Error ReadRegularFile(const std::string& path, const std::function<bool(std::string_view)>& onChunk) {
  auto f = File::OpenRegular(path);
  if (!f) return f.error();
  return readChunks(*f, onChunk);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  auto f = File::OpenRegular(path);
  if (!f) return Fail(f.error());
  // A file that says it is larger is refused before a byte is read, by
  // the size of what was opened (the bounded read below still holds for
  // one that grows meanwhile).
  if (auto info = f->Stat(); info && static_cast<uint64_t>(info->size) > limit) {
    return Fail(Errorf("read %s: larger than %d bytes", path, limit));
  }
  std::string data;
  bool tooLarge = false;
  auto err = readChunks(*f, [&](std::string_view chunk) {
    if (data.size() + chunk.size() > limit) {
      tooLarge = true;
      return false;
    }
    data.append(chunk);
    return true;
  });
  if (err) return Fail(err);
  if (tooLarge) return Fail(Errorf("read %s: larger than %d bytes", path, limit));
  return data;
}

namespace {

// Far more files of one name than one second of backups can make.
constexpr int kMaxNumber = 9999;

bool taken(const std::string& path) { return Lstat(path).has_value(); }

}  // namespace

PendingName::PendingName(std::string dir, std::string stem, std::string ext, bool partialKeepsExt)
    : dir_(std::move(dir)), stem_(std::move(stem)), ext_(std::move(ext)), partialKeepsExt_(partialKeepsExt) {}

std::string PendingName::numbered(int n) const { return n == 1 ? stem_ : stem_ + "_" + std::to_string(n); }

std::string PendingName::finalOf(int n) const { return pathutil::Join({dir_, numbered(n) + ext_}); }

std::string PendingName::partialOf(int n) const {
  return pathutil::Join({dir_, partialKeepsExt_ ? numbered(n) + ".partial" + ext_ : numbered(n) + ext_ + ".partial"});
}

Error PendingName::Reserve(const std::function<Error(const std::string& partial)>& create) {
  for (int n = 1; n <= kMaxNumber; ++n) {
    // The look keeps a partial file beside no good file of another run; the
    // exclusive create is what makes the name this run's own.
    if (taken(finalOf(n)) || taken(partialOf(n))) continue;
    Error err = create(partialOf(n));
    if (errors::IsErrno(err, EEXIST)) continue;
    if (err) return err;
    number_ = n;
    partial_ = partialOf(n);
    return {};
  }
  return Errorf("no free name for %s", finalOf(1));
}

Result<std::string> PendingName::Publish() {
  for (int n = number_; n <= kMaxNumber; ++n) {
    std::string target = finalOf(n);
    Error err = RenameNoReplace(partial_, target);
    if (!err) return target;
    if (!errors::IsErrno(err, EEXIST)) return Fail(err);
  }
  return Fail(Errorf("no free name for %s", finalOf(1)));
}

std::string ExchangeSide(const std::string& a) { return a + ".zun-exchange"; }

Error exchangeByRenames(const Folder& dir, const std::string& a, const std::string& b) {
  std::string aside = ExchangeSide(a);
  auto failed = [&](const Error& err) { return Errorf("exchange %s %s: %w", dir.Join(a), dir.Join(b), err); };
  // A failed undo is told with the failure: the entries stay where the
  // renames left them, for RecoverExchange to settle.
  auto undoFailed = [&](const Error& err, const std::string& name, const Error& undo) {
    return Errorf("exchange %s %s: %w (additionally failed to restore %s: %s)", dir.Join(a), dir.Join(b), err,
                  dir.Join(name), undo);
  };
  if (auto err = dir.Rename(a, aside)) return failed(err);
  if (auto err = dir.Rename(b, a)) {
    if (auto undo = dir.Rename(aside, a)) return undoFailed(err, a, undo);
    return failed(err);
  }
  if (auto err = dir.Rename(aside, b)) {
    // b's entry goes back first: while it is at a, a's own cannot return.
    if (auto undo = dir.Rename(a, b)) return undoFailed(err, b, undo);
    if (auto undo = dir.Rename(aside, a)) return undoFailed(err, a, undo);
    return failed(err);
  }
  return {};
}

Error RecoverExchange(const Folder& dir, const std::string& a, const std::string& b) {
  std::string side = ExchangeSide(a);
  if (!dir.Lstat(side)) return {};
  // b empty: stopped after b went to a's name, so the exchange is finished;
  // a empty: stopped before that (or undoing it), so it is undone.
  if (!dir.Lstat(b)) return dir.Rename(side, b);
  if (!dir.Lstat(a)) return dir.Rename(side, a);
  return {};
}

}  // namespace zun::osutil
