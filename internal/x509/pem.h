// PEM text as the certificate readers see it: the blocks between
// "-----BEGIN <type>-----" and "-----END <type>-----" lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zun::x509 {

// The base64 bodies (white space removed) of the blocks whose type is
// exactly `type`, in the order of the text. A block without its end line,
// or one that carries headers ("Proc-Type: ..."), is not a body.
std::vector<std::string> pemBodies(std::string_view pem, std::string_view type);

}  // namespace zun::x509
