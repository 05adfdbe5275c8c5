// The application object's Windows part: nothing is ever elevated by the
// program, so there is no consent question, and a run from an
// Administrator terminal passes every gate. pm2 is never registered as a
// boot service from here.
#include "app.h"

namespace zun::cliapp {

void installConsentQuestion(Context&) {}

bool refusesSudoRun(const std::string&, const Words&) { return false; }

std::optional<uint32_t> processUID() { return std::nullopt; }

bool offersPM2BootRegistration() { return false; }
void removeDanglingHostLinks(const hostprovider::Provider&) {}

}  // namespace zun::cliapp
