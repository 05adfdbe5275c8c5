// The one-pass check of an archive as it is written: a state machine over
// the records in file order, holding only the record being read and a few
// figures per entry to hold the central directory against.
#include <zlib.h>

#include <vector>

#include "format.h"
#include "zip.h"

namespace zun::ziparchive {

using namespace format;

namespace {

// Size of the inflate output buffer; the output is only summed into the checksum and length and
// then dropped, so one buffer serves every entry.
constexpr size_t kBufferSize = 128 * 1024;

// What an entry's central record must repeat.
struct SeenEntry {
  // A hash of the name rather than the name itself, so no name is kept once its entry is read.
  uint64_t nameHash = 0;
  // Offset of the entry's local header signature, which the central record's offset field must
  // name.
  uint64_t offset = 0;
  // Deflate stream length and inflated length, as measured while inflating rather than as any
  // header claims.
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
};

// Byte-wise 64-bit xor-then-multiply hash; equal inputs always give equal values.
uint64_t hashOf(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// An entry is remembered as one digest of all that its central record must
// repeat: memory grows by a word per entry, not by its name.
uint64_t digestOf(const SeenEntry& e) {
  // Local and central sides both go through this one function, so the packing order only has to
  // agree with itself.
  std::string fields;
  put64(fields, e.nameHash);
  put64(fields, e.offset);
  put64(fields, e.compressed);
  put64(fields, e.size);
  put32(fields, e.crc);
  return hashOf(fields);
}

Error invalid(std::string_view what) { return Errorf("zip: not a valid zip file (%s)", what); }

}  // namespace

// Feed moves bytes through one phase at a time: a fixed-size record collects in hold until want is
// reached and record() acts on it, while Data bypasses hold and streams straight into inflate.
struct Checker::State {
  enum Phase {
    Signature,
    LocalHeader,
    LocalNames,
    Data,
    Descriptor,
    Central,
    CentralNames,
    End64,
    Locator,
    End,
    Comment,
    Done
  };
  Phase phase = Signature;
  Error err;            // once set, every later call returns it
  std::string hold;     // the record being read
  size_t want = 4;      // bytes the record needs in hold
  uint64_t offset = 0;  // bytes consumed so far

  // The entry being read.
  SeenEntry cur;
  // Length of the name at the front of what LocalNames reads; the rest of that record is the extra
  // field.
  size_t nameLen = 0;
  uint32_t crc = 0;  // of the data inflated so far
  // Local header flags, kept until endOfData chooses between a descriptor and the header's own
  // figures.
  uint16_t flags = 0;
  // Tells the Descriptor case whether it has already looked for a leading signature in this
  // entry's descriptor.
  bool descriptorSigChecked = false;
  // Set by a Zip64 field in the local extra; it makes the descriptor's sizes 8 bytes each.
  bool zip64 = false;
  // Sizes the local header claims, replaced by its Zip64 field when that has both; compared only
  // when no descriptor follows.
  uint64_t headerCompressed = 0, headerSize = 0;
  z_stream zs{};
  // The inflate stream is started on the first entry and reset for each later one; the destructor
  // frees it only if it was started.
  bool zsReady = false;
  std::vector<char> out = std::vector<char>(kBufferSize);

  // One digest per entry in file order; the n-th central record must match the n-th entry.
  std::vector<uint64_t> entries;
  std::string centralHead;  // the fixed part of the central record being read
  // Set by the first signature that is not a local header; no local header may follow it.
  bool inDirectory = false;
  size_t centralSeen = 0;
  // Offset of the first directory record, which the end records must give as the directory start.
  uint64_t centralStart = 0;
  bool sawEnd64 = false;
  uint64_t end64Offset = 0, end64Count = 0, end64Size = 0, end64DirOffset = 0;

  ~State() {
    if (zsReady) inflateEnd(&zs);
  }

  // Keeps only the first error, so a later failure never hides the one that caused it.
  Error fail(Error e) {
    if (!err) err = std::move(e);
    return err;
  }

  // A zero n means the record is already complete; callers that may pass zero call record() at
  // once.
  void expect(Phase p, size_t n) {
    phase = p;
    want = n;
    hold.clear();
  }

  // The record in hold is complete: act on it.
  Error record() {
    // Moving hold out leaves it empty for the next record; a case that still needs bytes of the
    // same record moves it back.
    std::string rec = std::move(hold);
    std::string_view h = rec;
    switch (phase) {
      case Signature: {
        uint32_t sig = get32(h, 0);
        if (sig == kLocalSig) {
          if (inDirectory) return invalid("local entry after the central directory");
          cur = SeenEntry{};
          // offset already counts the 4 signature bytes, so the header begins 4 bytes earlier.
          cur.offset = offset - 4;
          expect(LocalHeader, kLocalLen - 4);
          return {};
        }
        // Even an end record opens the directory; in an archive with no entries centralStart is
        // then that record's offset and the directory size is zero.
        if (!inDirectory) {
          inDirectory = true;
          centralStart = offset - 4;
        }
        // Once a Zip64 end record was seen, only the classic end record is accepted here.
        if (sig == kCentralSig && !sawEnd64) {
          expect(Central, kCentralLen - 4);
        } else if (sig == kEnd64Sig && !sawEnd64) {
          end64Offset = offset - 4;
          expect(End64, kEnd64Len - 4);
        } else if (sig == kEndSig) {
          expect(End, kEndLen - 4);
        } else {
          return invalid("unknown record");
        }
        return {};
      }
      case LocalHeader: {
        // h lacks the signature, so each field sits 4 bytes before its place in the header: flags
        // 2, method 4, checksum 10, sizes 14 and 18, name and extra lengths 22 and 24.
        flags = get16(h, 2);
        uint16_t method = get16(h, 4);
        if (flags & kFlagEncrypted) return Errorf("zip: encrypted entries are not supported");
        if (method != kMethodDeflate) return Errorf("zip: unsupported compression method %d", method);
        cur.crc = get32(h, 10);
        headerCompressed = get32(h, 14);
        headerSize = get32(h, 18);
        nameLen = get16(h, 22);
        // Name and extra field are read as one record; when both are empty there is nothing to
        // wait for.
        expect(LocalNames, nameLen + get16(h, 24));
        return want == 0 ? record() : Error{};
      }
      case LocalNames: {
        cur.nameHash = hashOf(h.substr(0, nameLen));
        zip64 = false;
        for (std::string_view extra = h.substr(nameLen); extra.size() >= 4;) {
          uint16_t id = get16(extra, 0), len = get16(extra, 2);
          if (len > extra.size() - 4) return invalid("local extra field");
          if (id == kZip64ExtraID) {
            zip64 = true;
            // Only a Zip64 field holding both sizes overrides the header, size first, then
            // compressed size.
            if (len >= 16) {
              headerSize = get64(extra, 4);
              headerCompressed = get64(extra, 12);
            }
          }
          extra.remove_prefix(4 + len);
        }
        if (!zsReady) {
          if (inflateInit2(&zs, -15) != Z_OK) return Errorf("zip: cannot start the decompressor");
          zsReady = true;
        } else if (inflateReset(&zs) != Z_OK) {
          return Errorf("zip: cannot reset the decompressor");
        }
        // Data sets no want: Feed hands every byte to inflateSome until the deflate stream ends.
        crc = 0;
        cur.size = 0;
        cur.compressed = 0;
        phase = Data;
        return {};
      }
      case Descriptor: {
        // The signature is optional; without it the record starts with the
        // checksum.
        size_t at = 0;
        // The first 12 or 20 bytes are checked for the signature; if present, 4 more are asked for
        // and this case runs again with fields 4 bytes later. Example without Zip64: 16 bytes,
        // checksum at 4, sizes at 8 and 12.
        if (!descriptorSigChecked) {
          descriptorSigChecked = true;
          if (get32(h, 0) == kDescriptorSig) {
            hold = std::move(rec);
            want += 4;
            return {};
          }
        } else {
          at = 4;
        }
        uint32_t crcField = get32(h, at);
        uint64_t compressed = zip64 ? get64(h, at + 4) : get32(h, at + 4);
        uint64_t size = zip64 ? get64(h, at + 12) : get32(h, at + 8);
        if (crcField != crc || compressed != cur.compressed || size != cur.size) {
          return Errorf("zip: entry %d: its descriptor does not match its data", entries.size() + 1);
        }
        // For descriptor entries the header's checksum is ignored; the computed one is what the
        // central record must repeat.
        cur.crc = crc;
        entries.push_back(digestOf(cur));
        expect(Signature, 4);
        return {};
      }
      case Central: {
        // Name, extra and comment lengths at 24, 26 and 28 add up to the variable part, read as
        // one record.
        expect(CentralNames, get16(h, 24) + get16(h, 26) + get16(h, 28));
        // Kept aside because hold is about to fill with the variable part.
        centralHead = std::move(rec);
        return want == 0 ? record() : Error{};
      }
      case CentralNames: {
        std::string_view c = centralHead;  // the fixed part, less its signature
        size_t nameLength = get16(c, 24);
        // Also guards the entries index below.
        if (centralSeen >= entries.size()) return invalid("more central records than entries");
        SeenEntry d;
        d.crc = get32(c, 12);
        d.compressed = get32(c, 16);
        d.size = get32(c, 20);
        d.offset = get32(c, 38);
        d.nameHash = hashOf(h.substr(0, nameLength));
        // Only the extra field is parsed; the comment after it is not looked at.
        for (std::string_view extra = h.substr(nameLength, get16(c, 26)); extra.size() >= 4;) {
          uint16_t id = get16(extra, 0), len = get16(extra, 2);
          if (len > extra.size() - 4) return invalid("central extra field");
          if (id == kZip64ExtraID) {
            size_t at = 4;
            // A Zip64 value appears only for a field at kMax32, in the order size, compressed,
            // offset; at counts from the extra's own header, so values lie between 4 and 4 + len.
            for (uint64_t* v : {&d.size, &d.compressed, &d.offset}) {
              if (*v != kMax32) continue;
              if (at + 8 > 4u + len) return invalid("central Zip64 field");
              *v = get64(extra, at);
              at += 8;
            }
          }
          extra.remove_prefix(4 + len);
        }
        // One comparison covers name, offset, both sizes and checksum.
        if (digestOf(d) != entries[centralSeen]) {
          return Errorf("zip: central directory record %d does not match its entry", centralSeen + 1);
        }
        ++centralSeen;
        expect(Signature, 4);
        return {};
      }
      case End64: {
        // Offsets are 4 less than in the full record: entry count 28, directory size 36, directory
        // start 44.
        end64Count = get64(h, 28);
        end64Size = get64(h, 36);
        end64DirOffset = get64(h, 44);
        sawEnd64 = true;
        expect(Locator, kLocator64Len);
        return {};
      }
      case Locator: {
        // The locator, read whole with its signature, must point back at the Zip64 end record just
        // read.
        if (get32(h, 0) != kLocator64Sig || get64(h, 8) != end64Offset) return invalid("Zip64 locator");
        // The directory size must run from the directory start up to the Zip64 record itself.
        if (end64Count != entries.size() || end64Size != end64Offset - centralStart ||
            end64DirOffset != centralStart) {
          return invalid("Zip64 end record");
        }
        expect(Signature, 4);
        return {};
      }
      case End: {
        // offset has already passed this record's 22 fixed bytes. Example: an end record at 1000
        // leaves offset at 1022, so dirEnd is 1000.
        uint64_t dirEnd = sawEnd64 ? end64Offset : offset - kEndLen;
        if (centralSeen != entries.size()) return invalid("entries without a central record");
        // Both disk numbers must be zero; the per-disk count at 4 is not compared.
        if (get16(h, 0) != 0 || get16(h, 2) != 0) return invalid("end record");
        // Each field must hold the true value, or its maximum when the value does not fit.
        if (get16(h, 6) != std::min<uint64_t>(entries.size(), kMax16) ||
            get32(h, 8) != std::min<uint64_t>(dirEnd - centralStart, kMax32) ||
            get32(h, 12) != std::min<uint64_t>(centralStart, kMax32)) {
          return invalid("end record");
        }
        // An entry count of 65535 or more, or a directory start at 4 GiB or past, can only be
        // given by a Zip64 end record.
        if (!sawEnd64 && (entries.size() >= kMax16 || centralStart >= kMax32)) {
          return invalid("Zip64 end record missing");
        }
        expect(Comment, get16(h, 16));
        return want == 0 ? record() : Error{};
      }
      // The comment's bytes are not checked; Done then refuses any further byte.
      case Comment:
        expect(Done, 0);
        return {};
      case Data:
      case Done:
        break;
    }
    return {};
  }

  // Feeds deflate data of the current entry; *used is what it took.
  Error inflateSome(std::string_view data, size_t* used) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // At most 1 GiB is offered per call because avail_in is a uInt; Feed comes back with the rest.
    zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    size_t given = zs.avail_in;
    while (true) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Errorf("zip: entry %d: corrupt compressed data", entries.size() + 1);
      }
      size_t produced = out.size() - zs.avail_out;
      crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(produced)));
      cur.size += produced;
      // At stream end only the bytes inflate took are compressed data; the rest belongs to the
      // next record, which Feed reads in the new phase.
      if (rc == Z_STREAM_END) {
        *used = given - zs.avail_in;
        cur.compressed += *used;
        return endOfData();
      }
      // All input taken and room left: the rest comes with the next piece.
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
      // Reached only with input left; no output and no progress is taken as corrupt and also ends
      // the loop.
      if (rc == Z_BUF_ERROR && produced == 0) {
        return Errorf("zip: entry %d: corrupt compressed data", entries.size() + 1);
      }
    }
    *used = given;
    cur.compressed += given;
    return {};
  }

  // The deflate stream of the entry ended: a descriptor follows, or the
  // header already said what it holds.
  Error endOfData() {
    if (flags & kFlagDescriptor) {
      descriptorSigChecked = false;
      // Checksum plus two sizes of 4 or 8 bytes; a leading signature, if any, is asked for later.
      expect(Descriptor, zip64 ? 20 : 12);
      return {};
    }
    // Without a descriptor the header's checksum and sizes must equal what inflating measured.
    if (crc != cur.crc || headerCompressed != cur.compressed || headerSize != cur.size) {
      return Errorf("zip: entry %d: its header does not match its data", entries.size() + 1);
    }
    entries.push_back(digestOf(cur));
    expect(Signature, 4);
    return {};
  }
};

Checker::Checker() : s_(std::make_unique<State>()) {}
Checker::~Checker() = default;

// Pieces may split records anywhere; hold carries a partial record across calls.
Error Checker::Feed(std::string_view data) {
  State& s = *s_;
  if (s.err) return s.err;
  while (!data.empty()) {
    if (s.phase == State::Done) return s.fail(Errorf("zip: data after the end of the archive"));
    if (s.phase == State::Data) {
      size_t used = 0;
      if (auto err = s.inflateSome(data, &used)) return s.fail(err);
      s.offset += used;
      data.remove_prefix(used);
      continue;
    }
    // Takes only what the record still lacks, so the bytes after it stay for the next phase.
    size_t n = std::min(s.want - s.hold.size(), data.size());
    s.hold.append(data.substr(0, n));
    s.offset += n;
    data.remove_prefix(n);
    if (s.hold.size() == s.want) {
      // record() may switch phase and want; the loop goes on with the bytes that remain.
      if (auto err = s.record()) return s.fail(err);
    }
  }
  return {};
}

Error Checker::Finish() {
  State& s = *s_;
  if (s.err) return s.err;
  // Feed cannot tell a short archive from one still arriving; only here is a missing end record
  // reported.
  if (s.phase != State::Done) return s.fail(Errorf("zip: unexpected end of file"));
  return {};
}

}  // namespace zun::ziparchive
