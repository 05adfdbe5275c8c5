// X.509 certificates as the reports and commands read them: the validity of
// the first PEM block of type "CERTIFICATE" (NotAfter, ValidityOf; other
// blocks skipped), the same certificate told by its first block's body, DER as
// PEM (pem.h), and the host names it is for (HostNames, CoveredNames: the DNS
// names, else the common name; Covers: letters without case, "*" for one whole
// left-most label), and its key's algorithm and curve with whether TLS
// clients take it (KeyOf, KeyRefusal).
//
// x509_unix.cpp binds libcrypto at the first read; x509_windows.cpp decodes
// with crypt32.dll, loaded through dynlib at the first read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace zun::x509 {

// The not-after time (seconds since the epoch) of the first PEM block of
// type exactly "CERTIFICATE"; blocks of other types (a key) are skipped.
// "no CERTIFICATE block found" when there is none; a block that does not
// parse as a certificate gives the parser's error.
Result<int64_t> NotAfter(std::string_view pem);

// Both ends of the same certificate's validity (seconds since the epoch),
// with NotAfter's errors: clients refuse it before notBefore as after
// notAfter.
struct Validity {
  int64_t notBefore = 0;
  int64_t notAfter = 0;
};
Result<Validity> ValidityOf(std::string_view pem);

// The body (base64, white space removed) of the first block of type exactly
// "CERTIFICATE": two texts hold the same first certificate when these are
// equal. "" when there is none.
std::string FirstCertificateBody(std::string_view pem);
// A PEM text holding the one certificate whose DER bytes are given.
std::string PEMFromDER(std::string_view der);

// The names of the same certificate that a host can match.
struct Names {
  std::vector<std::string> dns;  // its subject alternative names of type DNS, in order
  std::string commonName;        // its subject's common name ("" when it has none)
  std::string issuerCommonName;  // its issuer's ("" when it has none, or not read here)
};
// Read from the same first CERTIFICATE block as NotAfter, with its errors.
Result<Names> HostNames(std::string_view pem);

// The names a client checks a host against: the DNS names, or the common
// name when there are none (as OpenSSL's host check does).
std::vector<std::string> CoveredNames(const Names& names);
// Whether one of the names matches the host, letters compared without
// regard to case; "*" may stand for the whole left-most label of a name
// of three labels or more ("*.example.com" matches "a.example.com", neither
// "example.com" nor "a.b.example.com").
bool Covers(const std::vector<std::string>& names, std::string_view host);
// Why a client refuses the names for the host ("the certificate is for
// ..., not <host>"); "" when they cover it.
std::string NameMismatch(const std::vector<std::string>& covered, const std::string& host);

// The public key of the same first certificate: its algorithm as OpenSSL
// names it ("RSA", "EC", "ED25519", "DSA") and, for EC, its curve by its
// short name ("prime256v1", "secp384r1", "secp256k1"; "" when the key
// gives its curve by parameters, not by name). NotAfter's errors.
struct PublicKey {
  std::string algorithm;
  std::string curve;
};
Result<PublicKey> KeyOf(std::string_view pem);
// Why TLS clients cannot use a certificate with the key: an algorithm no
// client signs a handshake with, or an EC curve outside the groups clients
// offer (P-256, P-384, P-521); "" when they take it.
std::string KeyRefusal(const PublicKey& key);

// The security level this machine's TLS clients hold a server's chain to,
// as the system's OpenSSL settings set it (0 where none applies).
int ClientSecurityLevel();

// How a client of this machine takes the chain a server presents for the
// host (each certificate as PEM, the server's own first): verified against
// the system's trust store (OpenSSL's default places, which SSL_CERT_FILE
// and SSL_CERT_DIR name; Windows checks no issuer here), then the host
// against the names of the server's own certificate. anchors: certificates
// to trust besides (a self-signed pair on record), taken as trust anchors
// even where they are not a root. reason: what a client says when it
// refuses ("unable to get local issuer certificate", "certificate has
// expired", "the certificate is for other.test, not web.test").
struct Verification {
  bool ok = false;
  bool byAnchor = false;       // taken only through one of the anchors
  bool issuerChecked = true;   // false where no issuer can be checked here
  std::string reason;
  // The certificate of the chain the refusal is about: its place (0: the
  // server's own; -1: none the server presented, or not told here), its
  // subject's common name and its dates.
  int failedAt = -1;
  std::string failedName;
  Validity failedValidity;
};
Verification VerifyChain(const std::vector<std::string>& chain, const std::string& host,
                         const std::vector<std::string>& anchors);

}  // namespace zun::x509
