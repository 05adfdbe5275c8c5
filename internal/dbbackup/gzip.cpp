// gzip files over zlib: written as the data arrives, read back whole to
// prove they decompress.
#include <zlib.h>

#include <memory>

#include "internal.h"

namespace zun::dbbackup {

namespace {

constexpr size_t kBufferSize = 256 * 1024;
// deflate's window bits plus 16: a gzip header and trailer around the data.
constexpr int kGzipWindow = 15 + 16;

std::string zlibText(const z_stream& z, int rc) {
  if (z.msg) return z.msg;
  return zError(rc);
}

}  // namespace

struct GzipWriter::State {
  z_stream z{};
  bool ready = false;
};

GzipWriter::GzipWriter() : z_(new State) {}

GzipWriter::~GzipWriter() {
  Abort();
  delete z_;
}

Error GzipWriter::Open(const std::string& path) {
  // The header zlib writes carries no name and time 0.
  if (int rc = deflateInit2(&z_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return Errorf("gzip: %s", zlibText(z_->z, rc));
  }
  z_->ready = true;
  out_.resize(kBufferSize);
  used_ = 0;
  if (auto err = file_.Create(path, 0600)) {
    Abort();
    return err;
  }
  return {};
}

// Compressed bytes gather in out_ and go to the file a whole buffer at a
// time; what is left is written by Close.
Error GzipWriter::drain(int flush) {
  while (true) {
    if (used_ == out_.size()) {
      if (auto err = file_.Write(out_)) return err;
      used_ = 0;
    }
    z_->z.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
    z_->z.avail_out = static_cast<uInt>(out_.size() - used_);
    int rc = deflate(&z_->z, flush);
    if (rc == Z_STREAM_ERROR) return Errorf("gzip: %s", zlibText(z_->z, rc));
    used_ = out_.size() - z_->z.avail_out;
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) break;
    } else if (z_->z.avail_in == 0 && z_->z.avail_out > 0) {
      break;
    }
  }
  if (flush == Z_FINISH && used_ > 0) {
    if (auto err = file_.Write(std::string_view(out_.data(), used_))) return err;
    used_ = 0;
  }
  return {};
}

Error GzipWriter::Write(std::string_view data) {
  if (data.empty()) return {};
  z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->z.avail_in = static_cast<uInt>(data.size());
  return drain(Z_NO_FLUSH);
}

Error GzipWriter::Close() {
  Error err = drain(Z_FINISH);
  deflateEnd(&z_->z);
  z_->ready = false;
  Error closeErr = file_.Close();
  return err ? err : closeErr;
}

void GzipWriter::Abort() {
  if (z_->ready) deflateEnd(&z_->z);
  z_->ready = false;
  file_.Close();
}

Error gzipToFile(const Reader& source, const std::string& dest) {
  GzipWriter w;
  if (auto err = w.Open(dest)) return err;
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

Error verifyGzip(const std::string& path) {
  platform::InFile in;
  if (auto err = in.Open(path)) return err;
  z_stream z{};
  if (int rc = inflateInit2(&z, kGzipWindow); rc != Z_OK) return Errorf("gzip: %s", zlibText(z, rc));
  std::unique_ptr<char[]> inBuf(new char[kBufferSize]);
  std::unique_ptr<char[]> outBuf(new char[kBufferSize]);
  Error err;
  bool ended = false;   // the last member's trailer was read
  bool anyData = false;
  while (!err) {
    if (z.avail_in == 0) {
      auto n = in.Read(inBuf.get(), kBufferSize);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) {
        if (!ended) err = errors::New("unexpected EOF");
        break;
      }
      anyData = true;
      z.next_in = reinterpret_cast<Bytef*>(inBuf.get());
      z.avail_in = static_cast<uInt>(*n);
    }
    // Bytes after a complete member must be another member.
    if (ended) {
      inflateReset(&z);
      ended = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(outBuf.get());
    z.avail_out = static_cast<uInt>(kBufferSize);
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = Errorf("gzip: %s", zlibText(z, rc));
    }
  }
  inflateEnd(&z);
  if (!err && !anyData) err = errors::New("unexpected EOF");
  return err;
}

}  // namespace zun::dbbackup
