// gzip files over zlib: written as the data arrives, read back whole to
// prove they decompress.
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "internal.h"

namespace zun::dbbackup {

namespace {

// One size serves the compressed-output buffer, the read buffers of gzipToFile and verifyGzip, and
// the Inflater's discarded output.
constexpr size_t kBufferSize = 256 * 1024;
// deflate's window bits plus 16: a gzip header and trailer around the data.
constexpr int kGzipWindow = 15 + 16;

// zlib's own message for the stream is more specific than the generic text for the return code, so
// it is preferred when set.
std::string zlibText(const z_stream& z, int rc) {
  if (z.msg) return z.msg;
  return zError(rc);
}

// Guarantees that the casts of a part's size to uInt in Write and feedPart never truncate.
static_assert(kZlibInputLimit <= std::numeric_limits<uInt>::max());

}  // namespace

// For 2.5 GiB and a 1 GiB limit, feed sees 1 GiB, 1 GiB, then 0.5 GiB; empty data never calls
// feed.
Error inParts(std::string_view data, size_t limit, const std::function<Error(std::string_view)>& feed) {
  while (!data.empty()) {
    std::string_view part = data.substr(0, limit);
    if (auto err = feed(part)) return err;
    data.remove_prefix(part.size());
  }
  return {};
}

// ready records whether deflateInit2 succeeded and deflateEnd is still owed, so Close and Abort
// never end the stream twice.
struct GzipWriter::State {
  z_stream z{};
  bool ready = false;
};

GzipWriter::GzipWriter() : z_(new State) {}

GzipWriter::~GzipWriter() {
  Abort();
  delete z_;
}

// The compressor is set up before the file is created; if creating the file fails, deflateEnd
// releases it and ready stays false.
Error GzipWriter::Open(const std::string& path, osutil::WriteProgress* progress) {
  // The header zlib writes carries no name and time 0.
  if (int rc = deflateInit2(&z_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return Errorf("gzip: %s", zlibText(z_->z, rc));
  }
  auto f = osutil::File::CreateNew(path, 0600);
  if (!f) {
    deflateEnd(&z_->z);
    return f.error();
  }
  file_ = std::move(*f);
  z_->ready = true;
  out_.resize(kBufferSize);
  used_ = 0;
  progress_ = progress;
  return {};
}

// Compressed bytes gather in out_ and go to the file a whole buffer at a
// time; what is left is written by Close.
Error GzipWriter::drain(int flush) {
  // A full buffer is written before deflate gets more room. Without Z_FINISH the loop stops once
  // all input is taken and space remains; a partly filled buffer carries over to the next call.
  while (true) {
    if (used_ == out_.size()) {
      if (auto err = write(out_)) return err;
      used_ = 0;
    }
    z_->z.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
    z_->z.avail_out = static_cast<uInt>(out_.size() - used_);
    int rc = deflate(&z_->z, flush);
    if (rc == Z_STREAM_ERROR) return Errorf("gzip: %s", zlibText(z_->z, rc));
    // avail_out tells how much of the offered room deflate left unused, so used_ grows by what it
    // produced.
    used_ = out_.size() - z_->z.avail_out;
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) break;
    } else if (z_->z.avail_in == 0 && z_->z.avail_out > 0) {
      break;
    }
  }
  if (flush == Z_FINISH && used_ > 0) {
    if (auto err = write(std::string_view(out_.data(), used_))) return err;
    used_ = 0;
  }
  return {};
}

// progress hears the count of every compressed byte that reaches the file.
Error GzipWriter::write(std::string_view data) {
  if (auto err = file_.Write(data)) return err;
  if (progress_) progress_->Add(data.size());
  return {};
}

// zlib's next_in is not const, but deflate only reads the input, so the const_cast leaves the
// caller's data untouched.
Error GzipWriter::Write(std::string_view data) {
  return inParts(data, kZlibInputLimit, [this](std::string_view part) {
    z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    z_->z.avail_in = static_cast<uInt>(part.size());
    return drain(Z_NO_FLUSH);
  });
}

// The file is closed and progress is told the outcome even when finishing or syncing failed; the
// first error found is the one returned.
Error GzipWriter::Close() {
  Error err = drain(Z_FINISH);
  deflateEnd(&z_->z);
  z_->ready = false;
  // On the disk before it can take a backup's name.
  if (!err) err = file_.Sync();
  Error closeErr = file_.Close();
  if (!err) err = closeErr;
  if (progress_) progress_->Finish(!err);
  progress_ = nullptr;
  return err;
}

// After Close, ready is false and progress_ is null, so the destructor's call only closes the file
// handle again.
void GzipWriter::Abort() {
  if (z_->ready) deflateEnd(&z_->z);
  z_->ready = false;
  file_.Close();
  if (progress_) progress_->Finish(false);
  progress_ = nullptr;
}

// The read-back handle is taken before any data is written; every failure of the source or the
// writer aborts, so the compressor and file are released.
Error gzipToFile(const Reader& source, osutil::PendingName& dest, osutil::File* readBack) {
  GzipWriter w;
  if (auto err = dest.Reserve([&](const std::string& partial) { return w.Open(partial); })) return err;
  if (readBack) {
    auto again = w.Reopen();
    if (!again) {
      w.Abort();
      return again.error();
    }
    *readBack = std::move(*again);
  }
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  while (true) {
    auto n = source(buf.get(), kBufferSize);
    if (!n) {
      w.Abort();
      return n.error();
    }
    if (*n == 0) break;
    if (auto err = w.Write(std::string_view(buf.get(), *n))) {
      w.Abort();
      return err;
    }
  }
  return w.Close();
}

// Checks gzip data fed in pieces: header, deflate data and trailer of each
// member; bytes after a whole member must be another member.
class Inflater {
 public:
  // A failed inflateInit2 does not throw: its code is kept in rc_, and the first Feed reports it.
  Inflater() : out_(new char[kBufferSize]) { rc_ = inflateInit2(&z_, kGzipWindow); }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Error Feed(std::string_view data) {
    if (rc_ != Z_OK) return Errorf("gzip: %s", zlibText(z_, rc_));
    if (!data.empty()) any_ = true;
    return inParts(data, kZlibInputLimit, [this](std::string_view part) { return feedPart(part); });
  }
  // The data ended: it must have ended with a whole member.
  Error Finish() const {
    // An empty file fails here, as does one that stops inside a member.
    if (!any_ || !ended_) return errors::New("unexpected EOF");
    return {};
  }

 private:
  // Output is thrown away, since only the checks matter. After a member ends with input still
  // left, the stream is reset, so bytes that do not begin a new gzip header fail as a data error.
  Error feedPart(std::string_view data) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    while (z_.avail_in > 0) {
      if (ended_) {
        inflateReset(&z_);
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.get());
      z_.avail_out = static_cast<uInt>(kBufferSize);
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Errorf("gzip: %s", zlibText(z_, rc));
      }
    }
    return {};
  }

  z_stream z_{};
  int rc_ = Z_OK;
  bool ended_ = false;
  bool any_ = false;
  std::unique_ptr<char[]> out_;
};

Error verifyGzip(const std::string& path) {
  auto in = osutil::File::Open(path);
  if (!in) return in.error();
  return verifyGzip(*in);
}

// An empty file reaches Finish at once and gives "unexpected EOF".
Error verifyGzip(osutil::File& in) {
  Inflater check;
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  while (true) {
    auto n = in.Read(buf.get(), kBufferSize);
    if (!n) return n.error();
    if (*n == 0) return check.Finish();
    if (auto err = check.Feed(std::string_view(buf.get(), *n))) return err;
  }
}

FollowingVerifier::FollowingVerifier() : check_(std::make_unique<Inflater>()) {}

FollowingVerifier::~FollowingVerifier() = default;

// Each piece the follower reads goes to this verifier's own Inflater, and the follower's result
// comes back unchanged.
bool FollowingVerifier::Start(osutil::File* in, osutil::WriteProgress* progress) {
  return follower_.Start(
      in, progress, [this](std::string_view piece) { return check_->Feed(piece); },
      [this] { return check_->Finish(); });
}

Error FollowingVerifier::Join() { return follower_.Join(); }

}  // namespace zun::dbbackup
