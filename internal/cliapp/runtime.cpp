// What a service type needs installed before it can be published.
#include "app.h"
#include "hostprovider/provider.h"
#include "phpfpm/phpfpm.h"

namespace zun::cliapp {

Error App::requirePHPRuntime() {
  if (!phpfpm::DetectVersions().empty() || hostprovider::PHPFPMEndpoint(Cfg).second) return {};
  return errf(
      "template requires PHP-FPM runtime. Install a per-version PHP-FPM (/etc/php/<version>/fpm on Linux, "
      "php@<version> via Homebrew on macOS) or configure PHP_FPM_ENDPOINT in %s/host.env",
      Cfg.Configs);
}

}  // namespace zun::cliapp
