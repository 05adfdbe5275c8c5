#include "http.h"

namespace zun::http {

const Error ErrTimeout = errors::New("i/o timeout");

}  // namespace zun::http
