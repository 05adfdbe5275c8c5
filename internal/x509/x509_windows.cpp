// On the system's crypt32.dll, loaded at the first read: the PEM body
// decoded by CryptStringToBinaryA, the certificate by
// CertCreateCertificateContext, whose NotAfter is a UTC FILETIME.
#include <windows.h>
#include <wincrypt.h>

#include <mutex>
#include <string>

#include "dynlib/dynlib.h"
#include "pem.h"
#include "x509.h"

namespace zun::x509 {

namespace {

struct cryptAPI {
  BOOL(WINAPI* stringToBinary)(LPCSTR, DWORD, DWORD, BYTE*, DWORD*, DWORD*, DWORD*) = nullptr;
  PCCERT_CONTEXT(WINAPI* createContext)(DWORD, const BYTE*, DWORD) = nullptr;
  BOOL(WINAPI* freeContext)(PCCERT_CONTEXT) = nullptr;
  std::string loadError;
};

const cryptAPI& api() {
  static cryptAPI a;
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
        !dynlib::Bind(lib, "CertFreeCertificateContext", &a.freeContext)) {
      a.loadError = "the certificate library (crypt32.dll) lacks a function the certificate reader needs";
      a.createContext = nullptr;
    }
  });
  return a;
}

// The DER bytes of a base64 body; false when it is not valid base64.
bool decode(const cryptAPI& c, const std::string& body, std::string* der) {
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

}  // namespace

Result<int64_t> NotAfter(std::string_view pem) {
  const cryptAPI& c = api();
  if (!c.createContext) return Fail(Errorf("%s", c.loadError));
  // The first CERTIFICATE block that decodes is the one read; its parse
  // error, if any, is the answer.
  for (const auto& body : pemBodies(pem, "CERTIFICATE")) {
    std::string der;
    if (!decode(c, body, &der)) continue;
    PCCERT_CONTEXT cert = c.createContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (!cert) return Fail(Errorf("x509: malformed certificate"));
    FILETIME ft = cert->pCertInfo->NotAfter;
    c.freeContext(cert);
    int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    int64_t rel = ticks - kEpochOffset;
    // Whole seconds, rounded down also before 1970.
    int64_t secs = rel / 10000000;
    if (rel % 10000000 < 0) --secs;
    return secs;
  }
  return Fail(Errorf("no CERTIFICATE block found"));
}

}  // namespace zun::x509
