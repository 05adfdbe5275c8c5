// On OpenSSL's libcrypto, linked statically like the digests: nothing is
// loaded at start-up for it.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "x509.h"

namespace zun::x509 {

namespace {

std::string lastOpenSSLError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

}  // namespace

Result<int64_t> NotAfter(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail(Errorf("x509: out of memory"));
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    bool isCert = std::strcmp(name, "CERTIFICATE") == 0;
    Result<int64_t> out = Fail(Errorf("x509: malformed certificate"));
    if (isCert) {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (!cert) {
        out = Fail(Errorf("x509: malformed certificate: %s", lastOpenSSLError("parse error")));
      } else {
        struct tm tm {};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) {
          // Days from the civil date (UTC), without the process's time zone.
          int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
          y -= m <= 2;
          int64_t era = (y >= 0 ? y : y - 399) / 400;
          int64_t yoe = y - era * 400;
          int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
          int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
          int64_t days = era * 146097 + doe - 719468;
          out = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
        } else {
          out = Fail(Errorf("x509: unreadable validity time"));
        }
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (isCert) return out;
  }
  ERR_clear_error();
  return Fail(Errorf("no CERTIFICATE block found"));
}

}  // namespace zun::x509
