// Whether the wizards may offer Let's Encrypt on Windows: never. This
// build does not run certbot, so the menus mark it as not available and a
// request for it falls back to a self-signed certificate.
#include "app.h"

namespace zun::cliapp {

bool letsEncryptUsable(bool, const std::string&) { return false; }

}  // namespace zun::cliapp
