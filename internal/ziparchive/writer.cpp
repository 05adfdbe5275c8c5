/*
 * Writes a zip archive in one pass to a Sink. Create opens an entry and emits its local header,
 * Write deflates data into the output buffer, and the next Create or Close finishes the entry with
 * a data descriptor and keeps its central record in memory. Close then writes the kept directory
 * and the end records, adding Zip64 ones when a count, size or offset reaches the classic limits.
 * Every entry is deflated with zero time and date; its checksum and sizes are written only in the
 * descriptor and the central record. The first error is kept and returned by every later call.
 */
#include <zlib.h>

#include <vector>

#include "format.h"
#include "strfmt/strfmt.h"
#include "zip.h"

namespace zun::ziparchive {

using namespace format;

namespace {

// Buffered output is flushed once it reaches this size; deflate output is taken in chunks of it
// too.
constexpr size_t kBufferSize = 128 * 1024;
// The central directory is kept in pieces of this size, so that growing it
// never copies what is already there.
constexpr size_t kDirectoryChunk = 1 << 20;

// The UTF-8 flag only on names that are valid UTF-8 and not plain ASCII: a
// reader that trusts the flag fails on a name that is not really UTF-8.
bool needsUTF8Flag(std::string_view name) {
  bool ascii = true;
  // A rune that fails to decode comes back negative and leaves the flag off, even if other
  // characters are not ASCII.
  for (size_t i = 0; i < name.size();) {
    int32_t r = 0;
    size_t n = strfmt::DecodeRune(name, i, &r);
    if (r < 0) return false;
    if (r >= 0x80) ascii = false;
    i += n;
  }
  return !ascii;
}

// crc32 takes a uInt length, so data goes in slices of at most 1 GiB.
uint32_t crcOf(uint32_t crc, std::string_view data) {
  while (!data.empty()) {
    uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n));
    data.remove_prefix(n);
  }
  return crc;
}

}  // namespace

struct Writer::State {
  Sink* out = nullptr;
  Error err;  // once set, every later call returns it
  std::string buf;
  uint64_t offset = 0;  // bytes produced so far, buffered ones included
  std::vector<std::string> directory;
  uint64_t directorySize = 0;
  uint64_t count = 0;

  z_stream zs{};
  bool zsReady = false;
  std::vector<char> chunk = std::vector<char>(kBufferSize);

  // True between Create and the entry's end; the fields below describe that entry.
  bool open = false;
  std::string name;
  uint32_t attrs = 0;
  uint16_t flags = 0;
  // Fixed at Create from the size hint; it decides the local header's form and the descriptor's
  // size width.
  bool zip64 = false;
  uint64_t headerOffset = 0;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t compressed = 0;

  Error fail(Error e) {
    if (!err) err = std::move(e);
    return err;
  }

  // offset grows at once, so offsets taken from it include bytes still buffered.
  Error emit(std::string_view data) {
    buf.append(data);
    offset += data.size();
    if (buf.size() >= kBufferSize) return flush();
    return {};
  }

  Error flush() {
    if (buf.empty()) return {};
    Error e = out->Write(buf);
    buf.clear();
    if (e) return fail(e);
    return {};
  }

  void record(std::string_view bytes) {
    // A record that does not fit the last piece starts a new piece with room for it.
    if (directory.empty() || directory.back().size() + bytes.size() > kDirectoryChunk) {
      directory.emplace_back();
      directory.back().reserve(std::max(kDirectoryChunk, bytes.size()));
    }
    directory.back().append(bytes);
    directorySize += bytes.size();
  }

  // Runs the compressor over the pending input; finish ends the stream.
  Error deflateAll(bool finish) {
    while (true) {
      zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
      zs.avail_out = static_cast<uInt>(chunk.size());
      int rc = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail(Errorf("zip: %s: compression failed", name));
      size_t produced = chunk.size() - zs.avail_out;
      compressed += produced;
      if (produced > 0) {
        if (auto e = emit(std::string_view(chunk.data(), produced))) return e;
      }
      // Without finish it returns once all input is taken and the last round left room; with
      // finish it runs until deflate reports the end.
      if (finish ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return {};
    }
  }

  Error endEntry() {
    if (!open) return {};
    open = false;
    if (auto e = deflateAll(true)) return e;
    // An entry begun without Zip64 has only 32-bit size fields, and a value at the maximum would
    // read as a Zip64 marker.
    if (!zip64 && (size >= kMax32 || compressed >= kMax32)) {
      return fail(Errorf("zip: %s grew past 4 GiB while it was being archived", name));
    }
    std::string d;
    put32(d, kDescriptorSig);
    put32(d, crc);
    if (zip64) {
      put64(d, compressed);
      put64(d, size);
    } else {
      put32(d, compressed);
      put32(d, size);
    }
    if (auto e = emit(d)) return e;

    // An offset at 4 GiB or past needs a Zip64 field even for a small entry.
    bool farOffset = headerOffset >= kMax32;
    std::string extra;
    if (zip64 || farOffset) {
      // Values go in the order readers take them: size, compressed size, offset, each only where
      // the fixed field holds the maximum.
      std::string fields;
      if (zip64) {
        put64(fields, size);
        put64(fields, compressed);
      }
      if (farOffset) put64(fields, headerOffset);
      put16(extra, kZip64ExtraID);
      put16(extra, fields.size());
      extra += fields;
    }
    uint16_t version = (zip64 || farOffset) ? kVersionZip64 : kVersionDeflate;
    std::string c;
    put32(c, kCentralSig);
    put16(c, (kHostUnix << 8) | version);  // made by
    put16(c, version);
    put16(c, flags);
    put16(c, kMethodDeflate);
    put16(c, 0);  // time
    put16(c, 0);  // date
    put32(c, crc);
    put32(c, zip64 ? kMax32 : compressed);
    put32(c, zip64 ? kMax32 : size);
    put16(c, name.size());
    put16(c, extra.size());
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    put32(c, attrs);
    put32(c, farOffset ? kMax32 : headerOffset);
    c += name;
    c += extra;
    record(c);
    ++count;
    return {};
  }
};

Writer::Writer(Sink* out) : s_(std::make_unique<State>()) {
  s_->out = out;
  s_->buf.reserve(kBufferSize * 2);
  if (deflateInit2(&s_->zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    s_->zsReady = true;
  } else {
    s_->fail(Errorf("zip: cannot start the compressor"));
  }
}

Writer::~Writer() {
  if (s_->zsReady) deflateEnd(&s_->zs);
}

uint64_t Writer::Entries() const { return s_->count; }

Error Writer::Create(std::string_view name, uint64_t sizeHint, uint32_t mode) {
  State& s = *s_;
  if (s.err) return s.err;
  if (auto e = s.endEntry()) return e;
  if (name.size() > kMax16) return s.fail(Errorf("zip: name too long: %s", name));
  s.name = std::string(name);
  // Unix file type and permission bits go in the high half; only the 0755 bits of mode are kept.
  s.attrs = (kUnixRegular | (mode & 0755)) << 16;
  s.flags = kFlagDescriptor | (needsUTF8Flag(name) ? kFlagUTF8 : 0);
  // Room for deflate's worst case on incompressible data.
  s.zip64 = sizeHint + (sizeHint >> 11) + 1024 >= kMax32;
  // Taken before the header is emitted, so it points at the signature.
  s.headerOffset = s.offset;
  s.crc = 0;
  s.size = 0;
  s.compressed = 0;
  if (deflateReset(&s.zs) != Z_OK) return s.fail(Errorf("zip: %s: cannot reset the compressor", name));

  std::string h;
  put32(h, kLocalSig);
  put16(h, s.zip64 ? kVersionZip64 : kVersionDeflate);
  put16(h, s.flags);
  put16(h, kMethodDeflate);
  put16(h, 0);  // time
  put16(h, 0);  // date
  put32(h, 0);  // checksum: in the descriptor
  // With Zip64 the header's sizes hold the maximum and its extra field zeros; real figures come in
  // the descriptor.
  put32(h, s.zip64 ? kMax32 : 0);
  put32(h, s.zip64 ? kMax32 : 0);
  put16(h, name.size());
  // 4 bytes of id and length plus two 8-byte sizes.
  put16(h, s.zip64 ? 20 : 0);
  h += name;
  if (s.zip64) {
    put16(h, kZip64ExtraID);
    put16(h, 16);
    put64(h, 0);
    put64(h, 0);
  }
  s.open = true;
  return s.emit(h);
}

Error Writer::Write(std::string_view data) {
  State& s = *s_;
  if (s.err) return s.err;
  if (!s.open) return s.fail(Errorf("zip: write without an entry"));
  // Checksum and size follow the uncompressed input.
  s.crc = crcOf(s.crc, data);
  s.size += data.size();
  while (!data.empty()) {
    uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.zs.avail_in = n;
    if (auto e = s.deflateAll(false)) return e;
    data.remove_prefix(n);
  }
  return {};
}

Error Writer::Close() {
  State& s = *s_;
  if (s.err) return s.err;
  if (auto e = s.endEntry()) return e;
  // The directory starts where the data ends, buffered bytes included.
  uint64_t dirOffset = s.offset;
  for (const auto& piece : s.directory) {
    if (auto e = s.emit(piece)) return e;
  }
  s.directory.clear();
  s.directory.shrink_to_fit();
  uint64_t dirSize = s.directorySize;

  std::string end;
  // Zip64 end record and locator are added when a classic field would overflow or hold its
  // maximum.
  if (s.count >= kMax16 || dirSize >= kMax32 || dirOffset >= kMax32) {
    uint64_t end64Offset = s.offset;
    put32(end, kEnd64Sig);
    // The record's size counts all but its first 12 bytes: 56 - 12 = 44.
    put64(end, kEnd64Len - 12);
    put16(end, kVersionZip64);
    put16(end, kVersionZip64);
    put32(end, 0);
    put32(end, 0);
    put64(end, s.count);
    put64(end, s.count);
    put64(end, dirSize);
    put64(end, dirOffset);
    put32(end, kLocator64Sig);
    // Locator fields: disk of the Zip64 record, its offset, and one disk in total.
    put32(end, 0);
    put64(end, end64Offset);
    put32(end, 1);
  }
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  // Classic fields are clamped to their maximums, which send readers to the Zip64 record.
  put16(end, std::min(s.count, kMax16));
  put16(end, std::min(s.count, kMax16));
  put32(end, std::min(dirSize, kMax32));
  put32(end, std::min(dirOffset, kMax32));
  put16(end, 0);
  if (auto e = s.emit(end)) return e;
  if (auto e = s.flush()) return e;
  // Closed: further calls fail rather than write after the end records.
  s.err = Errorf("zip: archive already closed");
  return {};
}

}  // namespace zun::ziparchive
