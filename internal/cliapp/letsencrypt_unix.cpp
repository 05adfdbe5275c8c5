// Whether the wizards may offer Let's Encrypt on unix systems: certbot
// answers its challenge through the web server's files, so it needs one.
#include "app.h"

namespace zun::cliapp {

bool letsEncryptUsable(bool certbotFound, const std::string& hostProvider) {
  return certbotFound && (hostProvider == "nginx" || hostProvider == "apache");
}

}  // namespace zun::cliapp
