/*
 * Reads a zip archive by random access. Open finds the end record in the file's tail, follows a
 * Zip64 locator when one directly precedes it, and checks that the directory lies before the end
 * records. Next then walks the central directory one record at a time, and Read fetches an entry's
 * local header and data, inflating into a shared buffer and checking length and checksum as it
 * passes data on. Next and Read each read through their own Cursor, so they can be interleaved;
 * the one inflate stream is reset for every deflated Read.
 */
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "format.h"
#include "zip.h"

namespace zun::ziparchive {

using namespace format;

namespace {

constexpr size_t kBufferSize = 128 * 1024;

Error invalid() { return Errorf("zip: not a valid zip file"); }

// A read window over the source, refilled when a request falls outside it.
class Cursor {
 public:
  explicit Cursor(Source* in) : in_(in) {}

  // n bytes at the offset; fails when the source ends first.
  Result<std::string_view> at(uint64_t offset, size_t n) {
    // A request inside the window costs no read; otherwise the window is refilled from offset with
    // at least n bytes. The view points into buf_ and is invalid after the next call.
    if (offset < start_ || offset + n > start_ + buf_.size()) {
      buf_.resize(std::max(kBufferSize, n));
      auto got = in_->ReadAt(buf_.data(), buf_.size(), offset);
      if (!got) return Fail(got.error());
      // Shrinks to what was read, so a window near the file's end covers only real bytes.
      buf_.resize(*got);
      start_ = offset;
      if (*got < n) return Fail(Errorf("zip: unexpected end of file"));
    }
    return std::string_view(buf_).substr(offset - start_, n);
  }

 private:
  Source* in_;
  std::string buf_;
  uint64_t start_ = 0;
};

}  // namespace

// dir serves Next and data serves Read, so reading an entry does not discard the directory window.
struct Reader::State {
  Source* in = nullptr;
  uint64_t size = 0;
  uint64_t count = 0;
  uint64_t dirOffset = 0;
  uint64_t dirEnd = 0;
  uint64_t next = 0;  // offset of the next central record
  // Records returned so far; Next stops when this reaches count.
  uint64_t seen = 0;
  std::unique_ptr<Cursor> dir;
  std::unique_ptr<Cursor> data;
  z_stream zs{};
  bool zsReady = false;
  std::vector<char> out = std::vector<char>(kBufferSize);

  ~State() {
    if (zsReady) inflateEnd(&zs);
  }
};

Reader::Reader() : s_(std::make_unique<State>()) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

uint64_t Reader::Count() const { return s_->count; }

Result<Reader> Reader::Open(Source* in) {
  Reader r;
  State& s = *r.s_;
  s.in = in;
  auto size = in->Size();
  if (!size) return Fail(size.error());
  s.size = *size;
  if (s.size < kEndLen) return Fail(invalid());

  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  uint64_t tailLen = std::min<uint64_t>(s.size, kEndLen + kMax16);
  std::string tail(tailLen, '\0');
  auto got = in->ReadAt(tail.data(), tail.size(), s.size - tailLen);
  if (!got) return Fail(got.error());
  if (*got != tailLen) return Fail(Errorf("zip: unexpected end of file"));
  size_t pos = std::string::npos;
  // Scans backward for a signature whose comment fits in the tail. Example: a 100-byte file gives
  // tailLen 100 and tries positions 78 down to 0.
  for (size_t i = tailLen - kEndLen + 1; i-- > 0;) {
    if (get32(tail, i) == kEndSig && i + kEndLen + get16(tail, i + 20) <= tailLen) {
      pos = i;
      break;
    }
  }
  if (pos == std::string::npos) return Fail(invalid());
  uint64_t endOffset = s.size - tailLen + pos;
  // Disk numbers at +4 and +6; count, size and start follow at +10, +12 and +16.
  if (get16(tail, pos + 4) != 0 || get16(tail, pos + 6) != 0) {
    return Fail(Errorf("zip: archives split over several disks are not supported"));
  }
  s.count = get16(tail, pos + 10);
  uint64_t dirSize = get32(tail, pos + 12);
  s.dirOffset = get32(tail, pos + 16);

  // A Zip64 locator can only sit in the 20 bytes right before the end record; its record's values
  // replace the classic ones.
  if (endOffset >= kLocator64Len) {
    std::string loc(kLocator64Len, '\0');
    auto n = in->ReadAt(loc.data(), loc.size(), endOffset - kLocator64Len);
    if (!n) return Fail(n.error());
    if (*n == kLocator64Len && get32(loc, 0) == kLocator64Sig) {
      uint64_t end64 = get64(loc, 8);
      std::string rec(kEnd64Len, '\0');
      // A Zip64 record that would overlap the end record reads as zero bytes and fails the check
      // below.
      auto m = end64 + kEnd64Len <= endOffset ? in->ReadAt(rec.data(), rec.size(), end64) : Result<size_t>(0);
      if (!m) return Fail(m.error());
      if (*m != kEnd64Len || get32(rec, 0) != kEnd64Sig) return Fail(invalid());
      s.count = get64(rec, 32);
      dirSize = get64(rec, 40);
      s.dirOffset = get64(rec, 48);
      // From here the directory must end before the Zip64 record.
      endOffset = end64;
    }
  }
  // Written as a subtraction so a huge size cannot overflow.
  if (s.dirOffset > endOffset || dirSize > endOffset - s.dirOffset) return Fail(invalid());
  // Every record takes at least its fixed part; a count beyond that is a lie.
  if (s.count > dirSize / kCentralLen) return Fail(invalid());
  s.dirEnd = s.dirOffset + dirSize;
  s.next = s.dirOffset;
  s.dir = std::make_unique<Cursor>(in);
  s.data = std::make_unique<Cursor>(in);
  if (inflateInit2(&s.zs, -15) != Z_OK) return Fail(Errorf("zip: cannot start the decompressor"));
  s.zsReady = true;
  return r;
}

Result<bool> Reader::Next(Entry* e) {
  State& s = *s_;
  // After the counted records the walk must land exactly on the directory's end.
  if (s.seen == s.count) {
    if (s.next != s.dirEnd) return Fail(Errorf("zip: central directory holds more than %d entries", s.count));
    return false;
  }
  // This check and the next keep a record from running past dirEnd.
  if (s.next + kCentralLen > s.dirEnd) return Fail(invalid());
  auto h = s.dir->at(s.next, kCentralLen);
  if (!h) return Fail(h.error());
  // Copied because the next at() may refill the window the view points into.
  std::string head(*h);
  if (get32(head, 0) != kCentralSig) return Fail(invalid());
  // The comment is counted for the record's length but never read.
  size_t nameLen = get16(head, 28), extraLen = get16(head, 30), commentLen = get16(head, 32);
  if (s.next + kCentralLen + nameLen + extraLen + commentLen > s.dirEnd) return Fail(invalid());
  auto var = s.dir->at(s.next + kCentralLen, nameLen + extraLen);
  if (!var) return Fail(var.error());

  Entry out;
  out.madeBy = get16(head, 4);
  out.flags = get16(head, 8);
  out.method = get16(head, 10);
  out.modTime = get16(head, 12);
  out.modDate = get16(head, 14);
  out.crc = get32(head, 16);
  out.compressedSize = get32(head, 20);
  out.size = get32(head, 24);
  // Disk number start at 34; only single-disk archives are read.
  if (get16(head, 34) != 0) return Fail(Errorf("zip: archives split over several disks are not supported"));
  out.externalAttrs = get32(head, 38);
  out.headerOffset = get32(head, 42);
  out.name = std::string(var->substr(0, nameLen));

  // Fields at their 32-bit maximum continue in the Zip64 record, in order.
  std::string_view extra = var->substr(nameLen);
  while (extra.size() >= 4) {
    uint16_t id = get16(extra, 0), len = get16(extra, 2);
    if (len > extra.size() - 4) return Fail(invalid());
    std::string_view field = extra.substr(4, len);
    if (id == kZip64ExtraID) {
      size_t at = 0;
      // at counts within the field's data; a Zip64 field too short for a value at its maximum is
      // refused.
      for (uint64_t* v : {&out.size, &out.compressedSize, &out.headerOffset}) {
        if (*v != kMax32) continue;
        if (at + 8 > field.size()) return Fail(invalid());
        *v = get64(field, at);
        at += 8;
      }
    }
    extra.remove_prefix(4 + len);
  }
  s.next += kCentralLen + nameLen + extraLen + commentLen;
  ++s.seen;
  *e = std::move(out);
  return true;
}

// onData receives data before the checksum is known; a length or checksum error comes only after
// earlier pieces were delivered.
Error Reader::Read(const Entry& e, const std::function<Error(std::string_view)>& onData) {
  State& s = *s_;
  if (e.flags & kFlagEncrypted) return Errorf("zip: %s: encrypted entries are not supported", e.name);
  if (e.method != kMethodStore && e.method != kMethodDeflate) {
    return Errorf("zip: %s: unsupported compression method %d", e.name, e.method);
  }
  auto h = s.data->at(e.headerOffset, kLocalLen);
  if (!h) return h.error();
  // Copied for the same reason as in Next: reading the name may move the window.
  std::string head(*h);
  if (get32(head, 0) != kLocalSig) return Errorf("zip: %s: no local header at its offset", e.name);
  // The local extra may differ from the central one, so the data offset uses the local length.
  size_t nameLen = get16(head, 26), extraLen = get16(head, 28);
  auto name = s.data->at(e.headerOffset + kLocalLen, nameLen);
  if (!name) return name.error();
  if (*name != e.name) return Errorf("zip: %s: local header names %q", e.name, std::string(*name));
  uint64_t pos = e.headerOffset + kLocalLen + nameLen + extraLen;
  // Data must end at or before the directory start; written to avoid overflow.
  if (pos > s.dirOffset || e.compressedSize > s.dirOffset - pos) {
    return Errorf("zip: %s: data runs past the central directory", e.name);
  }
  uint64_t left = e.compressedSize;
  uint64_t total = 0;
  uint32_t crc = 0;
  // onData is never handed a piece that would take the total past e.size.
  auto deliver = [&](std::string_view piece) -> Error {
    total += piece.size();
    if (total > e.size) return Errorf("zip: %s: longer than its recorded size", e.name);
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    return onData(piece);
  };

  if (e.method == kMethodStore) {
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBufferSize));
      auto in = s.data->at(pos, n);
      if (!in) return in.error();
      if (auto err = deliver(*in)) return err;
      pos += n;
      left -= n;
    }
  } else {
    if (inflateReset(&s.zs) != Z_OK) return Errorf("zip: %s: cannot reset the decompressor", e.name);
    bool ended = false;
    while (!ended) {
      // Input ran out before the deflate stream ended.
      if (left == 0) return Errorf("zip: %s: compressed data ends early", e.name);
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBufferSize));
      auto in = s.data->at(pos, n);
      if (!in) return in.error();
      pos += n;
      left -= n;
      s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
      s.zs.avail_in = static_cast<uInt>(n);
      while (true) {
        s.zs.next_out = reinterpret_cast<Bytef*>(s.out.data());
        s.zs.avail_out = static_cast<uInt>(s.out.size());
        int rc = inflate(&s.zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          return Errorf("zip: %s: corrupt compressed data", e.name);
        }
        size_t produced = s.out.size() - s.zs.avail_out;
        if (produced > 0) {
          if (auto err = deliver(std::string_view(s.out.data(), produced))) return err;
        }
        if (rc == Z_STREAM_END) {
          ended = true;
          break;
        }
        // All input taken and room left: fetch the next piece.
        if (s.zs.avail_in == 0 && s.zs.avail_out != 0) break;
        if (rc == Z_BUF_ERROR && produced == 0) return Errorf("zip: %s: corrupt compressed data", e.name);
      }
    }
    // Unused bytes after the stream end mean the recorded compressed size is too large.
    if (s.zs.avail_in != 0 || left != 0) return Errorf("zip: %s: data after the end of the compressed stream", e.name);
  }
  // Only after the stream ends can short data be told.
  if (total != e.size) return Errorf("zip: %s: shorter than its recorded size", e.name);
  if (crc != e.crc) return Errorf("zip: %s: checksum error", e.name);
  return {};
}

Result<uint64_t> FileSource::Size() {
  auto info = f_->Stat();
  if (!info) return Fail(info.error());
  return static_cast<uint64_t>(info->size);
}

}  // namespace zun::ziparchive
