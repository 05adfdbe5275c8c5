// A streaming zip writer and reader over zlib's raw deflate (linked
// statically), in fixed buffers: memory does not grow with the size of the
// data, only with the number of entries (one central-directory record each).
//
// What the writer produces: deflate entries whose checksum and sizes follow
// the data (general-purpose bit 3), date and time 0, made on Unix with the
// attributes of a regular file and its permission bits (group and others never
// write; unzip then keeps names as they are, a backslash included, and gives
// files their modes back), the UTF-8 flag on names that are valid non-ASCII
// UTF-8, and Zip64 records for an entry or offset at 4 GiB or above and for
// 65,535 entries or more.
//
// Entry points: Writer, Reader, Checker (the one-pass check of an archive fed
// first byte to last: local entries, the central directory against them, the
// end records), over Sink/Source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "osutil/file.h"

namespace zun::ziparchive {

// Where the writer's bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(std::string_view data) = 0;
};

// What the reader reads from.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<uint64_t> Size() = 0;
  // Up to n bytes at the offset; fewer only at the end.
  virtual Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) = 0;
};

class Writer {
 public:
  explicit Writer(Sink* out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry. sizeHint is the expected length of the data: an entry
  // that may reach 4 GiB is written in the Zip64 form from the start. mode
  // holds the file's permission bits; write access for group and others
  // is never recorded, so no extracted file is writable by all.
  Error Create(std::string_view name, uint64_t sizeHint, uint32_t mode);
  Error Write(std::string_view data);
  // Writes the central directory and end records and flushes; ends the
  // open entry first.
  Error Close();

  uint64_t Entries() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

struct Entry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t modTime = 0;
  uint16_t modDate = 0;
  uint16_t madeBy = 0;
  uint32_t crc = 0;
  uint32_t externalAttrs = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t headerOffset = 0;
};

class Reader {
 public:
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  // Reads the end records; the central directory is then read one record
  // at a time by Next.
  static Result<Reader> Open(Source* in);

  uint64_t Count() const;
  // The next central-directory entry; false after the last one.
  Result<bool> Next(Entry* e);
  // Decompresses the entry into the callback piece by piece and checks its
  // length and checksum at the end.
  Error Read(const Entry& e, const std::function<Error(std::string_view)>& onData);

 private:
  Reader();
  struct state;
  std::unique_ptr<state> s_;
};

// Checks an archive as its bytes arrive, first to last, in one pass: each
// local entry (header, data, checksum and sizes, descriptor), then the
// central directory against the entries seen, then the end records. Only
// the archives this writer makes need to pass: deflate entries, with or
// without descriptors.
class Checker {
 public:
  Checker();
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  Error Feed(std::string_view data);
  // The bytes ended: they must have ended with the end record.
  Error Finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// File-backed ends of the two, over the platform's file calls.
class FileSink : public Sink {
 public:
  explicit FileSink(osutil::File* f) : f_(f) {}
  Error Write(std::string_view data) override { return f_->Write(data); }

 private:
  osutil::File* f_;
};

class FileSource : public Source {
 public:
  explicit FileSource(osutil::File* f) : f_(f) {}
  Result<uint64_t> Size() override;
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) override { return f_->ReadAt(buf, n, offset); }

 private:
  osutil::File* f_;
};

}  // namespace zun::ziparchive
