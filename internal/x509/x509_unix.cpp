// On OpenSSL's libcrypto, loaded at the first read (see libcrypto.h).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "dynlib/dynlib.h"
#include "libcrypto/libcrypto.h"
#include "x509.h"

namespace zun::x509 {

namespace {

// The few libcrypto 3 functions used, by their exported names; the types
// are opaque here.
struct CryptoAPI {
  // The entry points, bound once by api(), that read PEM blocks, certificates, their dates and
  // names; each is called through a CryptoAPI only after its loadError is checked.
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
  void* (*x509_get_issuer_name)(const void*) = nullptr;
  int (*x509_name_get_index_by_nid)(const void*, int, int) = nullptr;
  void* (*x509_name_get_entry)(const void*, int) = nullptr;
  void* (*x509_name_entry_get_data)(const void*) = nullptr;
  const unsigned char* (*asn1_string_get0_data)(const void*) = nullptr;
  int (*asn1_string_length)(const void*) = nullptr;
  // Set by libcrypto::Resolve; when it holds an error, no pointer above is called
  // (withFirstCertificate and VerifyChain return it first).
  Error loadError;
};

// What a chain's verification uses, bound at the first verification.
struct VerifyAPI {
  // The store, context and stack calls that verifyWith needs, kept apart from CryptoAPI so that
  // reading dates and names does not depend on them.
  void* (*store_new)() = nullptr;
  void (*store_free)(void*) = nullptr;
  int (*store_set_default_paths)(void*) = nullptr;
  int (*store_add_cert)(void*, void*) = nullptr;
  int (*store_set_flags)(void*, unsigned long) = nullptr;
  void* (*ctx_new)() = nullptr;
  void (*ctx_free)(void*) = nullptr;
  int (*ctx_init)(void*, void*, void*, void*) = nullptr;
  int (*ctx_set_purpose)(void*, int) = nullptr;
  int (*ctx_get_error)(const void*) = nullptr;
  int (*verify_cert)(void*) = nullptr;
  const char* (*error_string)(long) = nullptr;
  void* (*sk_new_null)() = nullptr;
  int (*sk_push)(void*, const void*) = nullptr;
  void (*sk_free)(void*) = nullptr;
  void* (*get_issuer_name)(const void*) = nullptr;
  int (*name_cmp)(const void*, const void*) = nullptr;
  void* (*ctx_get0_param)(void*) = nullptr;
  void (*param_set_auth_level)(void*, int) = nullptr;
  void* (*ctx_get_current_cert)(const void*) = nullptr;
  // Checked by VerifyChain together with the CryptoAPI's before anything is verified.
  Error loadError;
};

// std::call_once binds the table once, safe across threads; a failure is kept in loadError and
// never retried, so every later read returns the same error.
const CryptoAPI& api() {
  static CryptoAPI a;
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
                                      {"X509_get_issuer_name", &a.x509_get_issuer_name},
                                      {"X509_NAME_get_index_by_NID", &a.x509_name_get_index_by_nid},
                                      {"X509_NAME_get_entry", &a.x509_name_get_entry},
                                      {"X509_NAME_ENTRY_get_data", &a.x509_name_entry_get_data},
                                      {"ASN1_STRING_get0_data", &a.asn1_string_get0_data},
                                      {"ASN1_STRING_length", &a.asn1_string_length}});
  });
  return a;
}

// What a certificate's key is, bound at its first read.
struct KeyAPI {
  // Bound apart from api(): a failure to bind these three fails only KeyOf, while NotAfter,
  // HostNames and VerifyChain still work.
  const void* (*get0_pubkey)(const void*) = nullptr;
  const char* (*type_name)(const void*) = nullptr;
  int (*group_name)(const void*, char*, size_t, size_t*) = nullptr;
  Error loadError;
};

// Same once-only binding as api(); KeyOf checks its loadError before parsing any block, so it
// fails even on a text with no certificate.
const KeyAPI& keyReader() {
  static KeyAPI a;
  static std::once_flag once;
  std::call_once(once, [] {
    a.loadError = libcrypto::Resolve({{"X509_get0_pubkey", &a.get0_pubkey},
                                      {"EVP_PKEY_get0_type_name", &a.type_name},
                                      {"EVP_PKEY_get_group_name", &a.group_name}});
  });
  return a;
}

// Bound only on the first VerifyChain, so the readers of dates and names never load the
// verification symbols.
const VerifyAPI& verifier() {
  static VerifyAPI a;
  static std::once_flag once;
  std::call_once(once, [] {
    a.loadError = libcrypto::Resolve({{"X509_STORE_new", &a.store_new},
                                      {"X509_STORE_free", &a.store_free},
                                      {"X509_STORE_set_default_paths", &a.store_set_default_paths},
                                      {"X509_STORE_add_cert", &a.store_add_cert},
                                      {"X509_STORE_set_flags", &a.store_set_flags},
                                      {"X509_STORE_CTX_new", &a.ctx_new},
                                      {"X509_STORE_CTX_free", &a.ctx_free},
                                      {"X509_STORE_CTX_init", &a.ctx_init},
                                      {"X509_STORE_CTX_set_purpose", &a.ctx_set_purpose},
                                      {"X509_STORE_CTX_get_error", &a.ctx_get_error},
                                      {"X509_verify_cert", &a.verify_cert},
                                      {"X509_verify_cert_error_string", &a.error_string},
                                      {"OPENSSL_sk_new_null", &a.sk_new_null},
                                      {"OPENSSL_sk_push", &a.sk_push},
                                      {"OPENSSL_sk_free", &a.sk_free},
                                      {"X509_get_issuer_name", &a.get_issuer_name},
                                      {"X509_NAME_cmp", &a.name_cmp},
                                      {"X509_STORE_CTX_get0_param", &a.ctx_get0_param},
                                      {"X509_VERIFY_PARAM_set_auth_level", &a.param_set_auth_level},
                                      {"X509_STORE_CTX_get_current_cert", &a.ctx_get_current_cert}});
  });
  return a;
}


// Seconds since the epoch of a civil time in UTC, without the process's
// time zone.
int64_t utcSeconds(const struct tm& tm) {
  // Counts days from a year that starts in March; traced for 1970-01-01 this gives y=1969, era=4,
  // yoe=369, doy=306, doe=135080 and days=0.
  int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
  // January and February count as months of the year before, so a leap day falls at the end of the
  // shifted year.
  y -= m <= 2;
  // Rounds negative years down, so years before year 0 fall into the right 400-year era.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant is the day count from the shifted year 0 to 1970-01-01, which is why the trace
  // above lands on 0.
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The numbers of OpenSSL's objects and name types used (stable in its ABI).
constexpr int kNIDCommonName = 13;
constexpr int kNIDSubjectAltName = 85;
constexpr int kGeneralNameDNS = 2;
constexpr int kPurposeSSLServer = 2;  // X509_PURPOSE_SSL_SERVER

// The string's bytes as stored, length taken from the string so embedded zero bytes are kept; ""
// for a null string, null data or no bytes.
std::string asn1Text(const CryptoAPI& c, const void* str) {
  if (!str) return "";
  const unsigned char* data = c.asn1_string_get0_data(str);
  int len = c.asn1_string_length(str);
  if (!data || len <= 0) return "";
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

// Reads the names without owning the certificate; the SAN stack it decodes is its own and freed
// here, while the subject and issuer names are borrowed from the certificate.
Names readNames(const CryptoAPI& c, const void* cert) {
  Names out;
  // Null when the extension is absent or does not decode; either way dns stays empty and
  // CoveredNames falls back to the common name.
  if (void* sans = c.x509_get_ext_d2i(cert, kNIDSubjectAltName, nullptr, nullptr)) {
    for (int i = 0, n = c.sk_num(sans); i < n; ++i) {
      int type = 0;
      void* value = c.general_name_get0_value(c.sk_value(sans, i), &type);
      // Entries of other types (IP addresses, e-mail) are skipped, DNS names kept in the
      // certificate's order.
      if (type == kGeneralNameDNS) out.dns.push_back(asn1Text(c, value));
    }
    c.general_names_free(sans);
  }
  auto commonName = [&c](const void* name) {
    // A start of -1 searches from the first entry, so the first common name wins when the name
    // holds several.
    int at = name ? c.x509_name_get_index_by_nid(name, kNIDCommonName, -1) : -1;
    return at >= 0 ? asn1Text(c, c.x509_name_entry_get_data(c.x509_name_get_entry(name, at))) : std::string();
  };
  out.commonName = commonName(c.x509_get_subject_name(cert));
  out.issuerCommonName = commonName(c.x509_get_issuer_name(cert));
  return out;
}

// Runs read on the first CERTIFICATE block of the text, parsed.
template <class T, class F>
Result<T> withFirstCertificate(std::string_view pem, F read) {
  // Any block left unread, or the loop broken early, still ends with the bio freed and the error
  // queue cleared below.
  const CryptoAPI& c = api();
  if (c.loadError) return Fail(c.loadError);
  // The bio reads pem in place, which stays alive because the bio is freed before returning.
  void* bio = c.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail(Errorf("x509: out of memory"));
  // The answer when the loop ends without meeting a CERTIFICATE block.
  Result<T> out = Fail(Errorf("no CERTIFICATE block found"));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Ends at the end of the text, and also at a block that fails to read, so blocks after a
    // broken one are never reached.
    if (c.pem_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // Exact match only: "TRUSTED CERTIFICATE" or a key block is skipped.
    bool isCert = std::strcmp(name, "CERTIFICATE") == 0;
    if (isCert) {
      // d2i_x509 advances the pointer it is given, so a copy is passed and data still points at
      // the buffer to free.
      const unsigned char* p = data;
      void* cert = c.d2i_x509(nullptr, &p, len);
      if (!cert) {
        out = Fail(Errorf("x509: malformed certificate"));
      } else {
        // read runs while the certificate is alive and must copy out what it keeps, since the
        // certificate is freed next.
        out = read(c, cert);
        c.x509_free(cert);
      }
    }
    // The three buffers are allocated by PEM_read_bio for every block read, skipped ones included,
    // so each iteration frees them.
    c.crypto_free(name, __FILE__, __LINE__);
    c.crypto_free(header, __FILE__, __LINE__);
    c.crypto_free(data, __FILE__, __LINE__);
    // Stops after the first certificate block even when it did not parse: a malformed first
    // certificate is reported, not passed over for a later one.
    if (isCert) break;
  }
  c.bio_free(bio);
  c.err_clear_error();  // the end of the PEM text leaves a "no start line" entry
  return out;
}

}  // namespace

// ASN1_TIME_to_tm gives the time's UTC fields; utcSeconds turns them into seconds without mktime
// and its local time zone.
Result<Validity> ValidityOf(std::string_view pem) {
  return withFirstCertificate<Validity>(pem, [](const CryptoAPI& c, void* cert) -> Result<Validity> {
    struct tm from {};
    struct tm until {};
    if (c.asn1_time_to_tm(c.x509_get0_notbefore(cert), &from) != 1 ||
        c.asn1_time_to_tm(c.x509_get0_notafter(cert), &until) != 1) {
      return Fail(Errorf("x509: unreadable validity time"));
    }
    return Validity{utcSeconds(from), utcSeconds(until)};
  });
}

// Reads both dates, so an unreadable notBefore fails NotAfter too.
Result<int64_t> NotAfter(std::string_view pem) {
  auto v = ValidityOf(pem);
  if (!v) return Fail(v.error());
  return v->notAfter;
}

namespace {

// Every CERTIFICATE block of the texts, parsed, in order; freed with it.
struct CertList {
  // Must be set before add; the certificates are owned and freed by the destructor, so a CertList
  // is not to be copied (a copy would free them twice).
  const CryptoAPI* c = nullptr;
  std::vector<void*> certs;
  ~CertList() {
    for (void* cert : certs) c->x509_free(cert);
  }
  // Unlike withFirstCertificate, reads every block; a certificate that does not parse is dropped,
  // so places in certs count only the parsed ones.
  void add(std::string_view pem) {
    void* bio = c->bio_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return;
    while (true) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (c->pem_read_bio(bio, &name, &header, &data, &len) != 1) break;
      if (std::strcmp(name, "CERTIFICATE") == 0) {
        const unsigned char* p = data;
        if (void* cert = c->d2i_x509(nullptr, &p, len)) certs.push_back(cert);
      }
      c->crypto_free(name, __FILE__, __LINE__);
      c->crypto_free(header, __FILE__, __LINE__);
      c->crypto_free(data, __FILE__, __LINE__);
    }
    c->bio_free(bio);
    c->err_clear_error();
  }
};

// OpenSSL's flag that lets a certificate of the store end a chain as its
// anchor though it is not a root (stable in its ABI).
constexpr unsigned long kPartialChain = 0x80000;

// The chain verified against the system's store, and the anchors when
// given; 0 when it is taken, else OpenSSL's error number, with the place in
// the chain of the certificate refused in *failedAt (-1: none of them).
int verifyWith(const CryptoAPI& c, const VerifyAPI& v, const CertList& chain, const CertList* anchors,
               int* failedAt = nullptr) {
  // A fresh store each call, so the anchors of a second pass never reach the first.
  void* store = v.store_new();
  // -1 tells VerifyChain's why that no OpenSSL error applies.
  if (!store) return -1;
  v.store_set_default_paths(store);
  if (anchors) {
    for (void* a : anchors->certs) v.store_add_cert(store, a);
    // Only with anchors may a chain end at a non-root; the first pass must reach a root of the
    // system's store.
    v.store_set_flags(store, kPartialChain);
  }
  // The certificates after the server's own go as untrusted intermediates; front() needs a
  // non-empty chain, which VerifyChain checks first.
  void* untrusted = v.sk_new_null();
  for (size_t i = 1; i < chain.certs.size(); ++i) v.sk_push(untrusted, chain.certs[i]);
  void* ctx = v.ctx_new();
  int err = -1;
  if (ctx && v.ctx_init(ctx, store, chain.certs.front(), untrusted) == 1) {
    // As a browser does: a certificate whose key usage leaves out serving
    // TLS is refused, however good its chain.
    v.ctx_set_purpose(ctx, kPurposeSSLServer);
    // Keys and signatures too weak for the machine's clients are refused
    // as they refuse them ("EE certificate key too weak").
    if (int level = ClientSecurityLevel(); level > 0) v.param_set_auth_level(v.ctx_get0_param(ctx), level);
    // On refusal the context's error number is the reason; it is nonzero, so 0 stays reserved for
    // success.
    err = v.verify_cert(ctx) == 1 ? 0 : v.ctx_get_error(ctx);
    if (err != 0 && failedAt) {
      // The refused certificate is found by pointer among the served ones; one from the store (a
      // root or an anchor) is not among them and gives -1.
      void* current = v.ctx_get_current_cert(ctx);
      auto at = std::find(chain.certs.begin(), chain.certs.end(), current);
      *failedAt = current && at != chain.certs.end() ? static_cast<int>(at - chain.certs.begin()) : -1;
    }
  }
  if (ctx) v.ctx_free(ctx);
  // Frees only the stack, not the certificates it points at, which CertList still owns.
  v.sk_free(untrusted);
  v.store_free(store);
  // Clears what the verification left in OpenSSL's error queue, so it reaches no later call.
  c.err_clear_error();
  return err;
}

}  // namespace

// Read from a client context of libssl, which applies the system's OpenSSL
// settings as every client's does.
int ClientSecurityLevel() {
  // Found once per process; stays 0 when libssl.so.3 cannot be opened or a symbol is missing, and
  // verifyWith then sets no level.
  static int level = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why;
    void* lib = dynlib::Open({"libssl.so.3"}, &why);
    if (!lib) return;
    int (*init)(uint64_t, const void*) = nullptr;
    const void* (*method)() = nullptr;
    void* (*ctxNew)(const void*) = nullptr;
    int (*getLevel)(const void*) = nullptr;
    void (*ctxFree)(void*) = nullptr;
    if (!dynlib::Bind(lib, "OPENSSL_init_ssl", &init) || !dynlib::Bind(lib, "TLS_client_method", &method) ||
        !dynlib::Bind(lib, "SSL_CTX_new", &ctxNew) || !dynlib::Bind(lib, "SSL_CTX_get_security_level", &getLevel) ||
        !dynlib::Bind(lib, "SSL_CTX_free", &ctxFree)) {
      return;
    }
    constexpr uint64_t kLoadConfig = 0x00000040L;  // OPENSSL_INIT_LOAD_CONFIG
    // Loading the configuration makes the new context take the system's OpenSSL settings, where
    // the security level is set.
    init(kLoadConfig, nullptr);
    // A throwaway client context, read and freed at once.
    if (void* ctx = ctxNew(method())) {
      level = getLevel(ctx);
      ctxFree(ctx);
    }
  });
  return level;
}

Verification VerifyChain(const std::vector<std::string>& chain, const std::string& host,
                         const std::vector<std::string>& anchors) {
  Verification out;
  const CryptoAPI& c = api();
  const VerifyAPI& v = verifier();
  if (c.loadError || v.loadError) {
    // The CryptoAPI's error comes first when both failed to bind.
    out.reason = (c.loadError ? c.loadError : v.loadError).Message();
    return out;
  }
  CertList served{&c, {}};
  // Blocks that do not parse are dropped, so a chain of only unreadable texts reads as no
  // certificate presented.
  for (const auto& pem : chain) served.add(pem);
  if (served.certs.empty()) {
    out.reason = "the server presented no certificate";
    return out;
  }
  // Negative numbers come from verifyWith when no store or context could be made; the others name
  // OpenSSL's verification error.
  auto why = [&](int err) { return err < 0 ? std::string("the chain could not be verified") : v.error_string(err); };
  int failedAt = -1;
  // The system's store alone first: the anchors are tried only when it refuses, so byAnchor is
  // true only when just an anchor vouches for the chain.
  int err = verifyWith(c, v, served, nullptr, &failedAt);
  if (err != 0 && !anchors.empty()) {
    CertList trusted{&c, {}};
    for (const auto& pem : anchors) trusted.add(pem);
    // Only a certificate that vouches for itself (a self-signed pair, or
    // the root of a private authority) is taken as such: one an authority
    // issued is what a client checks against its store, however it got
    // on record, so a chain served without its intermediate still fails.
    std::erase_if(trusted.certs, [&](void* cert) {
      // Self-issued by name alone: subject and issuer are compared, the signature is not; each
      // certificate removed is freed here, as the CertList's destructor no longer sees it.
      bool own = v.name_cmp(c.x509_get_subject_name(cert), v.get_issuer_name(cert)) == 0;
      if (!own) c.x509_free(cert);
      return !own;
    });
    // With no self-issued anchor left, the first pass's error and place stand.
    if (!trusted.certs.empty()) {
      // Taken through an anchor, or refused for what a client that trusts
      // it still refuses (an ended certificate).
      int anchored = verifyWith(c, v, served, &trusted, &failedAt);
      out.byAnchor = anchored == 0;
      err = anchored;
    }
  }
  if (err != 0) {
    out.reason = why(err);
    if (failedAt >= 0) {
      // failedAt came from a find in served.certs, so the index is in range.
      void* cert = served.certs[static_cast<size_t>(failedAt)];
      out.failedAt = failedAt;
      out.failedName = readNames(c, cert).commonName;
      struct tm from {};
      struct tm until {};
      // The dates are set only when both read; otherwise failedValidity stays zero.
      if (c.asn1_time_to_tm(c.x509_get0_notbefore(cert), &from) == 1 &&
          c.asn1_time_to_tm(c.x509_get0_notafter(cert), &until) == 1) {
        out.failedValidity = {utcSeconds(from), utcSeconds(until)};
      }
    }
    return out;
  }
  // The host is checked only after the chain is taken, against the server's own certificate.
  auto names = readNames(c, served.certs.front());
  auto covered = CoveredNames(names);
  out.reason = NameMismatch(covered, host);
  if (!out.reason.empty()) return out;
  out.ok = true;
  return out;
}

Result<PublicKey> KeyOf(std::string_view pem) {
  const KeyAPI& k = keyReader();
  if (k.loadError) return Fail(k.loadError);
  return withFirstCertificate<PublicKey>(pem, [&k](const CryptoAPI& c, void* cert) -> Result<PublicKey> {
    // Borrowed from the certificate and not freed; null when its key cannot be decoded.
    const void* key = k.get0_pubkey(cert);
    if (!key) {
      c.err_clear_error();
      return Fail(Errorf("x509: unreadable public key"));
    }
    PublicKey out;
    if (const char* type = k.type_name(key)) out.algorithm = type;
    if (out.algorithm == "EC") {
      char name[80] = {0};
      size_t len = 0;
      // Fails for a key that gives its curve by parameters, leaving curve "" as the header says;
      // len excludes the terminating zero.
      if (k.group_name(key, name, sizeof name, &len) == 1) out.curve.assign(name, len);
    }
    // Clears what the name lookups left in the error queue.
    c.err_clear_error();
    return out;
  });
}

Result<Names> HostNames(std::string_view pem) {
  return withFirstCertificate<Names>(pem, [](const CryptoAPI& c, void* cert) -> Result<Names> {
    // On this build issuerCommonName is read as well, from the same certificate.
    return readNames(c, cert);
  });
}

}  // namespace zun::x509
