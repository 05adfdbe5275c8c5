// Windows issues and renews no Let's Encrypt certificate: certbot is never
// run. Self-signed and custom certificates work as on unix.
#include "ssl.h"

namespace zun::ssl {

Error IssueLetsEncrypt(const std::string&, const std::vector<std::string>&, const std::string&, const std::string&,
                       const Registration&) {
  return errors::New(
      "Let's Encrypt via certbot is not supported on Windows; use --provider=self-signed or --provider=custom");
}

Error RenewLetsEncrypt() { return errors::New("Let's Encrypt via certbot is not supported on Windows"); }

}  // namespace zun::ssl
