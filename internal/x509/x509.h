// X.509 certificates as the reports read them: the end of validity of the
// first certificate in a PEM text, and the host names it is for.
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

// The names of the same certificate that a host can match.
struct Names {
  std::vector<std::string> dns;  // its subject alternative names of type DNS, in order
  std::string commonName;        // its subject's common name ("" when it has none)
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

}  // namespace zun::x509
