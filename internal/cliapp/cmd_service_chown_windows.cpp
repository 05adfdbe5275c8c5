// zun service chown on Windows: files there have no unix owner to hand
// over, so the command refuses whatever the service or the words.
#include "app.h"
#include "cliapp/service_internal.h"

namespace zun::cliapp {

// No file has a numeric owner here, so none is a pool account's.
bool isServiceAccountUID(uint32_t) { return false; }

Error ServiceModule::cmdServiceChown(const std::string&, const std::string&, const Words&) {
  return errf("service ownership is a unix concept; there is nothing to change on Windows");
}

}  // namespace zun::cliapp
