// On the system's crypt32.dll, loaded at the first read: the PEM body
// decoded by CryptStringToBinaryA, the certificate by
// CertCreateCertificateContext, whose NotAfter is a UTC FILETIME; its
// names from the subject-alternative-name extension (CryptDecodeObjectEx)
// and CertGetNameStringW.
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <ctime>
#include <string>

#include "dynlib/dynlib.h"
#include "pem.h"
#include "win32/win32.h"
#include "x509.h"

namespace zun::x509 {

namespace {

struct CryptAPI {
  BOOL(WINAPI* stringToBinary)(LPCSTR, DWORD, DWORD, BYTE*, DWORD*, DWORD*, DWORD*) = nullptr;
  PCCERT_CONTEXT(WINAPI* createContext)(DWORD, const BYTE*, DWORD) = nullptr;
  BOOL(WINAPI* freeContext)(PCCERT_CONTEXT) = nullptr;
  PCERT_EXTENSION(WINAPI* findExtension)(LPCSTR, DWORD, CERT_EXTENSION*) = nullptr;
  BOOL(WINAPI* decodeObject)(DWORD, LPCSTR, const BYTE*, DWORD, DWORD, PCRYPT_DECODE_PARA, void*, DWORD*) = nullptr;
  DWORD(WINAPI* getNameString)(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD) = nullptr;
  std::string loadError;
};

const CryptAPI& api() {
  static CryptAPI a;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why;
    void* lib = dynlib::Open({"crypt32.dll"}, &why);
    if (!lib) {
      a.loadError = "the certificate library (crypt32.dll) could not be loaded: " + why;
      return;
    }
    if (!dynlib::Bind(lib, "CryptStringToBinaryA", &a.stringToBinary) ||
        !dynlib::Bind(lib, "CertCreateCertificateContext", &a.createContext) ||
        !dynlib::Bind(lib, "CertFreeCertificateContext", &a.freeContext) ||
        !dynlib::Bind(lib, "CertFindExtension", &a.findExtension) ||
        !dynlib::Bind(lib, "CryptDecodeObjectEx", &a.decodeObject) ||
        !dynlib::Bind(lib, "CertGetNameStringW", &a.getNameString)) {
      a.loadError = "the certificate library (crypt32.dll) lacks a function the certificate reader needs";
      a.createContext = nullptr;
    }
  });
  return a;
}

// The DER bytes of a base64 body; false when it is not valid base64.
bool decode(const CryptAPI& c, const std::string& body, std::string* der) {
  DWORD size = 0;
  DWORD len = static_cast<DWORD>(body.size());
  if (!c.stringToBinary(body.data(), len, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) || size == 0) {
    return false;
  }
  der->assign(size, '\0');
  if (!c.stringToBinary(body.data(), len, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(der->data()), &size, nullptr,
                        nullptr)) {
    return false;
  }
  der->resize(size);
  return true;
}

// 100-nanosecond steps from 1601-01-01 to the unix epoch.
constexpr int64_t kEpochOffset = 116444736000000000LL;

// Runs read on the first CERTIFICATE block that decodes; its parse error,
// if any, is the answer.
template <class T, class F>
Result<T> withFirstCertificate(std::string_view pem, F read) {
  const CryptAPI& c = api();
  if (!c.createContext) return Fail(Errorf("%s", c.loadError));
  for (const auto& body : pemBodies(pem, "CERTIFICATE")) {
    std::string der;
    if (!decode(c, body, &der)) continue;
    PCCERT_CONTEXT cert = c.createContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (!cert) return Fail(Errorf("x509: malformed certificate"));
    Result<T> out = read(c, cert);
    c.freeContext(cert);
    return out;
  }
  return Fail(Errorf("no CERTIFICATE block found"));
}

// Whole seconds since the epoch of a UTC FILETIME, rounded down also
// before 1970.
int64_t unixSeconds(FILETIME ft) {
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  int64_t rel = ticks - kEpochOffset;
  int64_t secs = rel / 10000000;
  if (rel % 10000000 < 0) --secs;
  return secs;
}

// The dotted form of a DER object identifier (its tag and length first);
// "" when it is none.
std::string dottedOID(const BYTE* der, DWORD size) {
  if (size < 3 || der[0] != 0x06 || der[1] != size - 2 || der[1] >= 0x80) return "";
  std::string out;
  uint64_t value = 0;
  bool first = true;
  for (DWORD i = 2; i < size; ++i) {
    value = (value << 7) | (der[i] & 0x7f);
    if (der[i] & 0x80) continue;
    if (first) {
      uint64_t top = value < 80 ? value / 40 : 2;
      out = std::to_string(top) + "." + std::to_string(value - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
  }
  return out;
}

// Object identifiers by the names OpenSSL gives them (the unix build's).
std::string oidName(const std::string& oid) {
  static const std::pair<const char*, const char*> names[] = {
      {"1.2.840.113549.1.1.1", "RSA"},          {"1.2.840.113549.1.1.10", "RSA-PSS"},
      {"1.2.840.10045.2.1", "EC"},              {"1.2.840.10040.4.1", "DSA"},
      {"1.3.101.112", "ED25519"},               {"1.3.101.113", "ED448"},
      {"1.2.840.10045.3.1.7", "prime256v1"},    {"1.3.132.0.34", "secp384r1"},
      {"1.3.132.0.35", "secp521r1"},            {"1.3.132.0.10", "secp256k1"},
      {"1.2.840.10045.3.1.1", "prime192v1"},    {"1.3.132.0.33", "secp224r1"},
      {"1.3.36.3.3.2.8.1.1.7", "brainpoolP256r1"}, {"1.3.36.3.3.2.8.1.1.11", "brainpoolP384r1"},
      {"1.3.36.3.3.2.8.1.1.13", "brainpoolP512r1"},
  };
  for (const auto& [id, name] : names) {
    if (oid == id) return name;
  }
  return oid;
}

}  // namespace

Result<PublicKey> KeyOf(std::string_view pem) {
  return withFirstCertificate<PublicKey>(pem, [](const CryptAPI&, PCCERT_CONTEXT cert) -> Result<PublicKey> {
    const CRYPT_ALGORITHM_IDENTIFIER& alg = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm;
    PublicKey out;
    out.algorithm = alg.pszObjId ? oidName(alg.pszObjId) : "";
    // An EC key names its curve in the parameters (else it gives them).
    if (out.algorithm == "EC") {
      std::string curve = dottedOID(alg.Parameters.pbData, alg.Parameters.cbData);
      if (!curve.empty()) out.curve = oidName(curve);
    }
    return out;
  });
}

Result<Validity> ValidityOf(std::string_view pem) {
  return withFirstCertificate<Validity>(pem, [](const CryptAPI&, PCCERT_CONTEXT cert) -> Result<Validity> {
    return Validity{unixSeconds(cert->pCertInfo->NotBefore), unixSeconds(cert->pCertInfo->NotAfter)};
  });
}

Result<int64_t> NotAfter(std::string_view pem) {
  auto v = ValidityOf(pem);
  if (!v) return Fail(v.error());
  return v->notAfter;
}

Result<Names> HostNames(std::string_view pem) {
  return withFirstCertificate<Names>(pem, [](const CryptAPI& c, PCCERT_CONTEXT cert) -> Result<Names> {
    Names out;
    const CERT_INFO* info = cert->pCertInfo;
    if (PCERT_EXTENSION ext = c.findExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension)) {
      CERT_ALT_NAME_INFO* alt = nullptr;
      DWORD size = 0;
      if (c.decodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                         CRYPT_DECODE_ALLOC_FLAG, nullptr, &alt, &size) &&
          alt) {
        for (DWORD i = 0; i < alt->cAltEntry; ++i) {
          if (alt->rgAltEntry[i].dwAltNameChoice != CERT_ALT_NAME_DNS_NAME) continue;
          out.dns.push_back(win32::Narrow(alt->rgAltEntry[i].pwszDNSName));
        }
        LocalFree(alt);
      }
    }
    wchar_t cn[256] = {0};
    // The attribute's value, or an empty text (a length of 1) when absent.
    DWORD n = c.getNameString(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn, 256);
    if (n > 1) out.commonName = win32::Narrow(cn);
    return out;
  });
}

// Windows' clients hold chains to no OpenSSL level.
int ClientSecurityLevel() { return 0; }

Verification VerifyChain(const std::vector<std::string>& chain, const std::string& host,
                         const std::vector<std::string>&) {
  // No issuer is checked here: the validity and the names of the server's
  // own certificate are what this build can tell a client would meet.
  Verification out;
  out.issuerChecked = false;
  if (chain.empty()) {
    out.reason = "the server presented no certificate";
    return out;
  }
  auto validity = ValidityOf(chain.front());
  auto names = HostNames(chain.front());
  if (!validity || !names) {
    out.reason = (validity ? names.error() : validity.error()).Message();
    return out;
  }
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now < validity->notBefore) {
    out.reason = "certificate is not yet valid";
    return out;
  }
  if (now > validity->notAfter) {
    out.reason = "certificate has expired";
    return out;
  }
  auto covered = CoveredNames(*names);
  out.reason = NameMismatch(covered, host);
  if (!out.reason.empty()) return out;
  out.ok = true;
  return out;
}

}  // namespace zun::x509
