// The readers built on File, the same on every platform.
#include "file.h"

#include "osutil.h"

namespace zun::osutil {

Error ReadRegularFile(const std::string& path, const std::function<bool(std::string_view)>& onChunk) {
  auto f = File::OpenRegular(path);
  if (!f) return f.error();
  char buf[65536];
  while (true) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0 || !onChunk(std::string_view(buf, *n))) break;
  }
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  std::string data;
  bool tooLarge = false;
  auto err = ReadRegularFile(path, [&](std::string_view chunk) {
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

std::string ExchangeSide(const std::string& a) { return a + ".zun-exchange"; }

Error exchangeByRenames(const std::string& a, const std::string& b) {
  std::string aside = ExchangeSide(a);
  if (auto err = Rename(a, aside)) return Errorf("exchange %s %s: %w", a, b, err);
  if (auto err = Rename(b, a)) {
    Rename(aside, a);
    return Errorf("exchange %s %s: %w", a, b, err);
  }
  if (auto err = Rename(aside, b)) {
    Rename(a, b);
    Rename(aside, a);
    return Errorf("exchange %s %s: %w", a, b, err);
  }
  return {};
}

Error RecoverExchange(const std::string& a, const std::string& b) {
  std::string side = ExchangeSide(a);
  if (!Lstat(side)) return {};
  // b empty: stopped after b went to a's name, so the exchange is finished;
  // a empty: stopped before that (or undoing it), so it is undone.
  if (!Lstat(b)) return Rename(side, b);
  if (!Lstat(a)) return Rename(side, a);
  return {};
}

}  // namespace zun::osutil
