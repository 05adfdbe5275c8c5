// X.509 certificates as the reports read them: the end of validity of the
// first certificate in a PEM text.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/errors.h"

namespace zun::x509 {

// The not-after time (seconds since the epoch) of the first PEM block of
// type exactly "CERTIFICATE"; blocks of other types (a key) are skipped.
// "no CERTIFICATE block found" when there is none; a block that does not
// parse as a certificate gives the parser's error.
Result<int64_t> NotAfter(std::string_view pem);

}  // namespace zun::x509
