#include "ziparchive/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "../testutil.h"
#include "ziparchive/format.h"

namespace zun::ziparchive {
namespace {

using format::get16;
using format::get32;

class MemorySink : public Sink {
 public:
  Error Write(std::string_view data) override {
    bytes.append(data);
    ++writes;
    return {};
  }
  std::string bytes;
  int writes = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string b) : bytes(std::move(b)) {}
  Result<uint64_t> Size() override { return bytes.size(); }
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) override {
    if (offset >= bytes.size()) return size_t{0};
    size_t got = std::min<size_t>(n, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, got, buf);
    return got;
  }
  std::string bytes;
};

struct Item {
  std::string name;
  std::string data;
  uint32_t mode = 0644;
};

std::string archive(const std::vector<Item>& items) {
  MemorySink sink;
  Writer w(&sink);
  for (const auto& it : items) {
    EXPECT_FALSE(w.Create(it.name, it.data.size(), it.mode));
    // In pieces, as files are read.
    for (size_t at = 0; at < it.data.size(); at += 70000) EXPECT_FALSE(w.Write(it.data.substr(at, 70000)));
  }
  EXPECT_FALSE(w.Close());
  return sink.bytes;
}

// Every entry of the archive with its content; fails the test on a read error.
std::vector<std::pair<Entry, std::string>> readAll(const std::string& bytes, std::string* err = nullptr) {
  MemorySource src(bytes);
  std::vector<std::pair<Entry, std::string>> out;
  auto r = Reader::Open(&src);
  if (!r) {
    if (err) *err = r.error().Message();
    return out;
  }
  Entry e;
  while (true) {
    auto more = r->Next(&e);
    if (!more) {
      if (err) *err = more.error().Message();
      return out;
    }
    if (!*more) break;
    std::string content;
    Error readErr = r->Read(e, [&](std::string_view piece) {
      content.append(piece);
      return Error{};
    });
    if (readErr) {
      if (err) *err = readErr.Message();
      return out;
    }
    out.emplace_back(e, content);
  }
  return out;
}

// The one-pass check of the archive fed in pieces of the given size; the
// message of its first failure, or "".
std::string checkInPieces(const std::string& bytes, size_t piece) {
  Checker check;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (auto err = check.Feed(std::string_view(bytes).substr(at, piece))) return err.Message();
  }
  auto err = check.Finish();
  return err ? err.Message() : "";
}

std::string randomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Zip, RoundTripKeepsNamesOrderAndBytes) {
  std::vector<Item> items = {
      {"b.txt", "hello\n"},
      {"a/deep/x.bin", randomBytes(300000), 0755},  // incompressible, several buffers
      {"empty", "", 0600},
      {"zeros", std::string(1 << 20, '\0'), 0666},
      {"caf\xc3\xa9.txt", "utf-8 name", 0400},
      {"bad\xff.txt", "not utf-8"},
  };
  // Made on Unix, as regular files with their permission bits; write
  // access for group and others is not recorded.
  const uint32_t wantMode[] = {0644, 0755, 0600, 0644, 0400, 0644};
  std::string bytes = archive(items);
  std::string err;
  auto got = readAll(bytes, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(got.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Entry& e = got[i].first;
    EXPECT_EQ(e.name, items[i].name);
    EXPECT_EQ(got[i].second, items[i].data) << e.name;
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.modTime, 0);
    EXPECT_EQ(e.modDate, 0);
    EXPECT_EQ(e.externalAttrs, (0100000u | wantMode[i]) << 16) << e.name;
    EXPECT_EQ(e.madeBy >> 8, 3) << "made-by host";
    EXPECT_TRUE(e.flags & format::kFlagDescriptor);
    // Only a valid non-ASCII UTF-8 name carries the UTF-8 flag.
    EXPECT_EQ((e.flags & format::kFlagUTF8) != 0, i == 4) << e.name;
  }
  // Small archive: no Zip64 end records.
  EXPECT_EQ(get32(bytes, bytes.size() - 22), format::kEndSig);
  EXPECT_EQ(get16(bytes, bytes.size() - 22 + 10), items.size());
  EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);
  // The one-pass check passes however the bytes arrive.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{70000}, bytes.size()}) {
    EXPECT_EQ(checkInPieces(bytes, piece), "") << piece;
  }
}

TEST(Zip, EmptyArchive) {
  std::string bytes = archive({});
  EXPECT_EQ(bytes.size(), 22u);
  std::string err;
  EXPECT_TRUE(readAll(bytes, &err).empty());
  EXPECT_EQ(err, "");
  EXPECT_EQ(checkInPieces(bytes, 5), "");
}

// 65,535 entries no longer fit the 16-bit count (whose top value means
// "see Zip64"), so the Zip64 end records carry it.
TEST(Zip, EntryCountSwitchesToZip64) {
  for (size_t n : {size_t{65534}, size_t{65535}}) {
    MemorySink sink;
    Writer w(&sink);
    for (size_t i = 0; i < n; ++i) ASSERT_FALSE(w.Create("f" + std::to_string(i), 1, 0644));
    ASSERT_FALSE(w.Close());
    const std::string& bytes = sink.bytes;
    bool zip64 = n >= 65535;
    EXPECT_EQ(bytes.find("PK\x06\x06") != std::string::npos, zip64) << n;
    EXPECT_EQ(get16(bytes, bytes.size() - 22 + 10), zip64 ? 0xFFFF : n);
    MemorySource src(bytes);
    auto r = Reader::Open(&src);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Count(), n);
    Entry e;
    size_t seen = 0;
    std::string last;
    while (true) {
      auto more = r->Next(&e);
      ASSERT_TRUE(more.has_value()) << more.error().Message();
      if (!*more) break;
      ASSERT_FALSE(r->Read(e, [](std::string_view) { return Error{}; }));
      last = e.name;
      ++seen;
    }
    EXPECT_EQ(seen, n);
    EXPECT_EQ(last, "f" + std::to_string(n - 1));
    EXPECT_EQ(checkInPieces(bytes, 65536), "") << n;
  }
}

// An entry of 4 GiB and more is written in the Zip64 form: its sizes and
// checksum come back from the Zip64 record, and the entry after it is found
// and read. Zeros compress about a thousandfold, so the archive stays small.
// (Decompressing the whole entry again is left to the archive benchmark,
// which has unzip and python read a 5 GiB entry.)
TEST(Zip, EntryPast4GiBUsesZip64) {
  const uint64_t size = (uint64_t{4} << 30) + 12345;
  MemorySink sink;
  Writer w(&sink);
  ASSERT_FALSE(w.Create("big", size, 0644));
  std::string zeros(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    ASSERT_FALSE(w.Write(std::string_view(zeros).substr(0, n)));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
    left -= n;
  }
  ASSERT_FALSE(w.Create("after", 5, 0644));
  ASSERT_FALSE(w.Write("after"));
  ASSERT_FALSE(w.Close());
  // Buffered: megabytes of output in far fewer writes than pieces.
  EXPECT_LT(sink.writes, 200);

  MemorySource src(sink.bytes);
  auto r = Reader::Open(&src);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  Entry e;
  ASSERT_TRUE(*r->Next(&e));
  EXPECT_EQ(e.name, "big");
  EXPECT_EQ(e.size, size);
  EXPECT_EQ(e.crc, crc);
  EXPECT_EQ(e.compressedSize, sink.bytes.find("PK\x07\x08") - (30 + 3 + 20));
  // The local header announces the Zip64 form.
  EXPECT_EQ(get16(sink.bytes, 4), format::kVersionZip64);
  EXPECT_EQ(get32(sink.bytes, 18), 0xFFFFFFFFu);
  ASSERT_TRUE(*r->Next(&e));
  EXPECT_EQ(e.name, "after");
  std::string content;
  ASSERT_FALSE(r->Read(e, [&](std::string_view piece) {
    content.append(piece);
    return Error{};
  }));
  EXPECT_EQ(content, "after");
}

// The writer's Zip64 form read back in full, on an entry small enough to
// decompress quickly: a size hint of 4 GiB chooses the form.
TEST(Zip, Zip64FormReadsBackWhole) {
  MemorySink sink;
  Writer w(&sink);
  std::string data = randomBytes(200000);
  ASSERT_FALSE(w.Create("hinted", uint64_t{5} << 30, 0644));
  ASSERT_FALSE(w.Write(data));
  ASSERT_FALSE(w.Close());
  std::string err;
  auto got = readAll(sink.bytes, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, data);
  EXPECT_EQ(got[0].first.size, data.size());
  EXPECT_EQ(get16(sink.bytes, 4), format::kVersionZip64);
  EXPECT_EQ(checkInPieces(sink.bytes, 1000), "");
}

// Each damage fails the reader and the one-pass check alike.
TEST(Zip, DamageIsDetected) {
  std::string good = archive({{"a.txt", randomBytes(5000)}, {"b.txt", "second"}});
  std::string err;
  ASSERT_EQ(readAll(good, &err).size(), 2u);
  ASSERT_EQ(checkInPieces(good, 100), "");
  size_t central = good.find("PK\x01\x02");
  size_t descriptor = good.find("PK\x07\x08");
  auto flipped = [&](size_t at) {
    std::string b = good;
    b[at] ^= 0x01;
    return b;
  };

  struct Case {
    std::string what;
    std::string bytes;
    std::string readErr;   // the reader's message starts so; "" when it reads the archive
    std::string checkErr;  // the one-pass check's
  };
  const std::vector<Case> cases = {
      {"flipped data byte", flipped(30 + 5 + 100), "zip: a.txt: ", "zip: entry 1: "},
      {"wrong checksum", flipped(central + 16), "zip: a.txt: checksum error",
       "zip: central directory record 1 does not match its entry"},
      {"wrong size", flipped(central + 24), "zip: a.txt: ", "zip: central directory record 1 "},
      {"descriptor checksum", flipped(descriptor + 4), "", "zip: entry 1: its descriptor does not match its data"},
      {"local name", flipped(30), "zip: a.txt: local header names ",
       "zip: central directory record 1 does not match its entry"},
      {"truncated", good.substr(0, good.size() - 30), "zip: not a valid zip file", "zip: unexpected end of file"},
      {"appended", good + "x", "", "zip: data after the end of the archive"},
      {"not a zip", std::string(100, 'x'), "zip: not a valid zip file", "zip: not a valid zip file"},
      {"too short", "PK", "zip: not a valid zip file", "zip: unexpected end of file"},
  };
  for (const auto& c : cases) {
    std::string e;
    readAll(c.bytes, &e);
    EXPECT_TRUE(c.readErr.empty() ? e.empty() : e.starts_with(c.readErr)) << c.what << ": " << e;
    for (size_t piece : {size_t{1}, size_t{100}, c.bytes.size()}) {
      std::string got = checkInPieces(c.bytes, piece);
      EXPECT_TRUE(got.starts_with(c.checkErr)) << c.what << " in pieces of " << piece << ": " << got;
    }
  }
}

// A one-entry archive around deflate data made elsewhere: the header
// carries the checksum and sizes (no descriptor).
std::string archiveOfRaw(const std::string& deflated, const std::string& data) {
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  auto fields = [&](std::string& b) {
    format::put16(b, 8);  // deflate
    format::put32(b, 0);  // time and date
    format::put32(b, crc);
    format::put32(b, deflated.size());
    format::put32(b, data.size());
    format::put16(b, 1);  // name length
    format::put16(b, 0);
  };
  std::string b;
  format::put32(b, format::kLocalSig);
  format::put16(b, 20);
  format::put16(b, 0);
  fields(b);
  b += "r" + deflated;
  size_t dir = b.size();
  format::put32(b, format::kCentralSig);
  format::put16(b, 20);
  format::put16(b, 20);
  format::put16(b, 0);
  fields(b);
  for (int i = 0; i < 3; ++i) format::put16(b, 0);  // comment, disk, internal attributes
  format::put32(b, 0);  // external attributes
  format::put32(b, 0);  // local header offset
  b += "r";
  size_t dirSize = b.size() - dir;
  format::put32(b, format::kEndSig);
  format::put32(b, 0);
  format::put16(b, 1);
  format::put16(b, 1);
  format::put32(b, dirSize);
  format::put32(b, dir);
  format::put16(b, 0);
  return b;
}

// Both readers take deflate data 128 KiB at a time into an output buffer
// of 128 KiB. When the output fills just as a piece of input runs out, the
// next call of zlib can do nothing with what it has: that asks for the
// next piece and is no damage. The entry is zeros (a thousandfold
// compressed) and then stored blocks, sized so that the first piece ends
// on a whole number of output buffers.
TEST(Zip, OutputFillingAsAPieceEndsIsNoDamage) {
  constexpr size_t kPiece = 128 * 1024, kBlock = 60000;
  auto zerosDeflated = [](size_t n) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string in(n, '\0'), out(n / 100 + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);  // byte-aligned, not final: stored blocks may follow
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  // The piece ends inside the third stored block, after three headers of
  // five bytes: zeros + piece - head - 15 must be a multiple of the piece.
  size_t zeros = 7 * kPiece;
  std::string head;
  for (int i = 0; i < 5; ++i) {
    head = zerosDeflated(zeros);
    size_t want = 7 * kPiece + head.size() + 15;
    if (want == zeros) break;
    zeros = want;
  }
  ASSERT_EQ(zeros, 7 * kPiece + head.size() + 15);
  std::string deflated = head, data(zeros, '\0');
  std::string stored = randomBytes(3 * kBlock);
  for (int i = 0; i < 3; ++i) {
    deflated += '\0';
    format::put16(deflated, kBlock);
    format::put16(deflated, ~kBlock & 0xFFFF);
    deflated += stored.substr(i * kBlock, kBlock);
  }
  deflated += std::string("\x01\x00\x00\xff\xff", 5);  // the final, empty block
  data += stored;
  ASSERT_LT(head.size() + 10, kPiece);
  ASSERT_GT(head.size() + 15 + 2 * kBlock, kPiece - kBlock);

  std::string bytes = archiveOfRaw(deflated, data);
  std::string err;
  auto got = readAll(bytes, &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second == data);
  // The check gets the data in the same pieces.
  Checker check;
  size_t dataStart = 30 + 1;
  EXPECT_FALSE(check.Feed(std::string_view(bytes).substr(0, dataStart)));
  EXPECT_FALSE(check.Feed(std::string_view(bytes).substr(dataStart, kPiece)));
  EXPECT_FALSE(check.Feed(std::string_view(bytes).substr(dataStart + kPiece)));
  EXPECT_FALSE(check.Finish());
}

TEST(Zip, FileEndsWriteAndRead) {
  testutil::TempDir dir;
  std::string path = dir / "a.zip";
  {
    auto f = osutil::File::Create(path, 0600);
    ASSERT_TRUE(f.has_value());
    FileSink sink(&*f);
    Writer w(&sink);
    ASSERT_FALSE(w.Create("x", 3, 0644));
    ASSERT_FALSE(w.Write("xyz"));
    ASSERT_FALSE(w.Close());
    ASSERT_FALSE(f->Close());
  }
  auto f = osutil::File::Open(path);
  ASSERT_TRUE(f.has_value());
  FileSource src(&*f);
  auto r = Reader::Open(&src);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  Entry e;
  ASSERT_TRUE(*r->Next(&e));
  std::string content;
  ASSERT_FALSE(r->Read(e, [&](std::string_view p) {
    content.append(p);
    return Error{};
  }));
  EXPECT_EQ(content, "xyz");
}

}  // namespace
}  // namespace zun::ziparchive
