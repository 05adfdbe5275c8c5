// Certificates: who owns the files of the certificate store.
#include "app.h"
#include "osutil/osutil.h"
#include "ssl/ssl.h"

namespace zun::cliapp {

Result<osutil::Owner> App::certificateOwner() {
  auto owner = osutil::FileOwner(Cfg.ZunHome);
  if (!owner) return Fail(owner.error());
  if (owner->uid != 0) return *owner;
  if (osutil::IsRoot()) return osutil::Owner{0, owner->gid};
  return Fail(errf("ZUN_HOME (%s) is owned by root, but you are not, so zun cannot tell which user should own the "
                   "certificate files.\nGive it back to the operator first (for example: sudo chown -R $(id -un) %s), "
                   "then run this again.",
                   Cfg.ZunHome, Cfg.ZunHome));
}

void App::giveCertificateFilesToOperator(const std::string& host) {
  auto owner = certificateOwner();
  if (!owner) return;
  if (auto err = ssl::ChownHostDir(Cfg.SSL, host, owner->uid, owner->gid)) {
    warn("could not set ownership on the certificate files for %s: %s", host, err);
  }
}

}  // namespace zun::cliapp
