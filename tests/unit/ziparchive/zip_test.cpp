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
};

std::string archive(const std::vector<Item>& items) {
  MemorySink sink;
  Writer w(&sink);
  for (const auto& it : items) {
    EXPECT_FALSE(w.Create(it.name, it.data.size()));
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

std::string randomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Zip, RoundTripKeepsNamesOrderAndBytes) {
  std::vector<Item> items = {
      {"b.txt", "hello\n"},
      {"a/deep/x.bin", randomBytes(300000)},  // incompressible, several buffers
      {"empty", ""},
      {"zeros", std::string(1 << 20, '\0')},
      {"caf\xc3\xa9.txt", "utf-8 name"},
      {"bad\xff.txt", "not utf-8"},
  };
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
    EXPECT_EQ(e.externalAttrs, 0u);
    EXPECT_EQ(e.madeBy >> 8, 0) << "made-by host";
    EXPECT_TRUE(e.flags & format::kFlagDescriptor);
    // Only a valid non-ASCII UTF-8 name carries the UTF-8 flag.
    EXPECT_EQ((e.flags & format::kFlagUTF8) != 0, i == 4) << e.name;
  }
  // Small archive: no Zip64 end records.
  EXPECT_EQ(get32(bytes, bytes.size() - 22), format::kEndSig);
  EXPECT_EQ(get16(bytes, bytes.size() - 22 + 10), items.size());
  EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);
}

TEST(Zip, EmptyArchive) {
  std::string bytes = archive({});
  EXPECT_EQ(bytes.size(), 22u);
  std::string err;
  EXPECT_TRUE(readAll(bytes, &err).empty());
  EXPECT_EQ(err, "");
}

// 65,535 entries no longer fit the 16-bit count (whose top value means
// "see Zip64"), so the Zip64 end records carry it.
TEST(Zip, EntryCountSwitchesToZip64) {
  for (size_t n : {size_t{65534}, size_t{65535}}) {
    MemorySink sink;
    Writer w(&sink);
    for (size_t i = 0; i < n; ++i) ASSERT_FALSE(w.Create("f" + std::to_string(i), 1));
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
  ASSERT_FALSE(w.Create("big", size));
  std::string zeros(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    ASSERT_FALSE(w.Write(std::string_view(zeros).substr(0, n)));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
    left -= n;
  }
  ASSERT_FALSE(w.Create("after", 5));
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
  ASSERT_FALSE(w.Create("hinted", uint64_t{5} << 30));
  ASSERT_FALSE(w.Write(data));
  ASSERT_FALSE(w.Close());
  std::string err;
  auto got = readAll(sink.bytes, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, data);
  EXPECT_EQ(got[0].first.size, data.size());
  EXPECT_EQ(get16(sink.bytes, 4), format::kVersionZip64);
}

TEST(Zip, DamageIsDetected) {
  std::string good = archive({{"a.txt", randomBytes(5000)}, {"b.txt", "second"}});
  std::string err;
  ASSERT_EQ(readAll(good, &err).size(), 2u);

  struct Case {
    std::string what;
    std::string bytes;
    std::string err;
  };
  std::vector<Case> cases;
  {
    std::string b = good;
    b[30 + 5 + 100] ^= 0x55;  // inside a.txt's compressed data
    cases.push_back({"flipped data byte", b, "zip: a.txt: "});
  }
  {
    std::string b = good;
    size_t central = b.find("PK\x01\x02");
    b[central + 16] ^= 0x01;  // recorded checksum
    cases.push_back({"wrong checksum", b, "zip: a.txt: checksum error"});
  }
  {
    std::string b = good;
    size_t central = b.find("PK\x01\x02");
    b[central + 24] ^= 0x01;  // recorded size
    cases.push_back({"wrong size", b, "zip: a.txt: "});
  }
  cases.push_back({"truncated", good.substr(0, good.size() - 30), "zip: not a valid zip file"});
  cases.push_back({"not a zip", std::string(100, 'x'), "zip: not a valid zip file"});
  cases.push_back({"too short", "PK", "zip: not a valid zip file"});
  for (const auto& c : cases) {
    std::string e;
    readAll(c.bytes, &e);
    EXPECT_TRUE(e.starts_with(c.err)) << c.what << ": " << e;
  }
}

TEST(Zip, FileEndsWriteAndRead) {
  testutil::TempDir dir;
  std::string path = dir / "a.zip";
  {
    auto f = osutil::File::Create(path, 0600);
    ASSERT_TRUE(f.has_value());
    FileSink sink(&*f);
    Writer w(&sink);
    ASSERT_FALSE(w.Create("x", 3));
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
