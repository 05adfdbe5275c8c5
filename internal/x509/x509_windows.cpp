// The Windows build reads no certificates yet: every read answers that it
// is not available.
#include "x509.h"

namespace zun::x509 {

Result<int64_t> NotAfter(std::string_view) {
  return Fail(errors::New("certificate reading is not available in the Windows build yet"));
}

}  // namespace zun::x509
