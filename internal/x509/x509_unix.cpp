// On OpenSSL's libcrypto, loaded at the first read (see libcrypto.h).
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "libcrypto/libcrypto.h"
#include "x509.h"

namespace zun::x509 {

namespace {

// The few libcrypto 3 functions used, by their exported names; the types
// are opaque here.
struct cryptoAPI {
  void* (*bio_new_mem_buf)(const void*, int) = nullptr;
  int (*bio_free)(void*) = nullptr;
  int (*pem_read_bio)(void*, char**, char**, unsigned char**, long*) = nullptr;
  void* (*d2i_x509)(void**, const unsigned char**, long) = nullptr;
  const void* (*x509_get0_notafter)(const void*) = nullptr;
  const void* (*x509_get0_notbefore)(const void*) = nullptr;
  int (*asn1_time_to_tm)(const void*, struct tm*) = nullptr;
  void (*x509_free)(void*) = nullptr;
  void (*crypto_free)(void*, const char*, int) = nullptr;
  void (*err_clear_error)() = nullptr;
  void* (*x509_get_ext_d2i)(const void*, int, int*, int*) = nullptr;
  int (*sk_num)(const void*) = nullptr;
  void* (*sk_value)(const void*, int) = nullptr;
  void* (*general_name_get0_value)(const void*, int*) = nullptr;
  void (*general_names_free)(void*) = nullptr;
  void* (*x509_get_subject_name)(const void*) = nullptr;
  int (*x509_name_get_index_by_nid)(const void*, int, int) = nullptr;
  void* (*x509_name_get_entry)(const void*, int) = nullptr;
  void* (*x509_name_entry_get_data)(const void*) = nullptr;
  const unsigned char* (*asn1_string_get0_data)(const void*) = nullptr;
  int (*asn1_string_length)(const void*) = nullptr;
  Error loadError;
};

const cryptoAPI& api() {
  static cryptoAPI a;
  static std::once_flag once;
  std::call_once(once, [] {
    a.loadError = libcrypto::Resolve({{"BIO_new_mem_buf", &a.bio_new_mem_buf},
                                      {"BIO_free", &a.bio_free},
                                      {"PEM_read_bio", &a.pem_read_bio},
                                      {"d2i_X509", &a.d2i_x509},
                                      {"X509_get0_notAfter", &a.x509_get0_notafter},
                                      {"X509_get0_notBefore", &a.x509_get0_notbefore},
                                      {"ASN1_TIME_to_tm", &a.asn1_time_to_tm},
                                      {"X509_free", &a.x509_free},
                                      {"CRYPTO_free", &a.crypto_free},
                                      {"ERR_clear_error", &a.err_clear_error},
                                      {"X509_get_ext_d2i", &a.x509_get_ext_d2i},
                                      {"OPENSSL_sk_num", &a.sk_num},
                                      {"OPENSSL_sk_value", &a.sk_value},
                                      {"GENERAL_NAME_get0_value", &a.general_name_get0_value},
                                      {"GENERAL_NAMES_free", &a.general_names_free},
                                      {"X509_get_subject_name", &a.x509_get_subject_name},
                                      {"X509_NAME_get_index_by_NID", &a.x509_name_get_index_by_nid},
                                      {"X509_NAME_get_entry", &a.x509_name_get_entry},
                                      {"X509_NAME_ENTRY_get_data", &a.x509_name_entry_get_data},
                                      {"ASN1_STRING_get0_data", &a.asn1_string_get0_data},
                                      {"ASN1_STRING_length", &a.asn1_string_length}});
  });
  return a;
}

// Seconds since the epoch of a civil time in UTC, without the process's
// time zone.
int64_t utcSeconds(const struct tm& tm) {
  int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The numbers of OpenSSL's objects and name types used (stable in its ABI).
constexpr int kNIDCommonName = 13;
constexpr int kNIDSubjectAltName = 85;
constexpr int kGeneralNameDNS = 2;

std::string asn1Text(const cryptoAPI& c, const void* str) {
  if (!str) return "";
  const unsigned char* data = c.asn1_string_get0_data(str);
  int len = c.asn1_string_length(str);
  if (!data || len <= 0) return "";
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

Names readNames(const cryptoAPI& c, const void* cert) {
  Names out;
  if (void* sans = c.x509_get_ext_d2i(cert, kNIDSubjectAltName, nullptr, nullptr)) {
    for (int i = 0, n = c.sk_num(sans); i < n; ++i) {
      int type = 0;
      void* value = c.general_name_get0_value(c.sk_value(sans, i), &type);
      if (type == kGeneralNameDNS) out.dns.push_back(asn1Text(c, value));
    }
    c.general_names_free(sans);
  }
  if (const void* subject = c.x509_get_subject_name(cert)) {
    int at = c.x509_name_get_index_by_nid(subject, kNIDCommonName, -1);
    if (at >= 0) out.commonName = asn1Text(c, c.x509_name_entry_get_data(c.x509_name_get_entry(subject, at)));
  }
  return out;
}

// Runs read on the first CERTIFICATE block of the text, parsed.
template <class T, class F>
Result<T> withFirstCertificate(std::string_view pem, F read) {
  const cryptoAPI& c = api();
  if (c.loadError) return Fail(c.loadError);
  void* bio = c.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail(Errorf("x509: out of memory"));
  Result<T> out = Fail(Errorf("no CERTIFICATE block found"));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (c.pem_read_bio(bio, &name, &header, &data, &len) != 1) break;
    bool isCert = std::strcmp(name, "CERTIFICATE") == 0;
    if (isCert) {
      const unsigned char* p = data;
      void* cert = c.d2i_x509(nullptr, &p, len);
      if (!cert) {
        out = Fail(Errorf("x509: malformed certificate"));
      } else {
        out = read(c, cert);
        c.x509_free(cert);
      }
    }
    c.crypto_free(name, __FILE__, __LINE__);
    c.crypto_free(header, __FILE__, __LINE__);
    c.crypto_free(data, __FILE__, __LINE__);
    if (isCert) break;
  }
  c.bio_free(bio);
  c.err_clear_error();  // the end of the PEM text leaves a "no start line" entry
  return out;
}

}  // namespace

Result<Validity> ValidityOf(std::string_view pem) {
  return withFirstCertificate<Validity>(pem, [](const cryptoAPI& c, void* cert) -> Result<Validity> {
    struct tm from {};
    struct tm until {};
    if (c.asn1_time_to_tm(c.x509_get0_notbefore(cert), &from) != 1 ||
        c.asn1_time_to_tm(c.x509_get0_notafter(cert), &until) != 1) {
      return Fail(Errorf("x509: unreadable validity time"));
    }
    return Validity{utcSeconds(from), utcSeconds(until)};
  });
}

Result<int64_t> NotAfter(std::string_view pem) {
  auto v = ValidityOf(pem);
  if (!v) return Fail(v.error());
  return v->notAfter;
}

Result<Names> HostNames(std::string_view pem) {
  return withFirstCertificate<Names>(pem, [](const cryptoAPI& c, void* cert) -> Result<Names> {
    return readNames(c, cert);
  });
}

}  // namespace zun::x509
