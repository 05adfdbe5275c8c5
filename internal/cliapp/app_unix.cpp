// The application object's unix part: consent before sudo, and no run
// under sudo.
#include "app.h"
#include "osutil/osutil.h"

namespace zun::cliapp {

void installConsentQuestion(Context& app) {
  Context* self = &app;
  rootstep::SetElevationPrompt([self](const std::string& reason) {
    bool yes = self->confirmConsent(strfmt::Sprintf("zun needs to %s", reason));
    // An answer read from a line, not the end of the input.
    if (!self->In->AtEnd()) ++self->consentAnswers;
    return yes;
  });
}

bool refusesSudoRun(const std::string& word, const Words& rest) {
  return rootstep::IsSudoElevated() && !allowsSudoElevation(word, rest);
}

std::optional<uint32_t> processUID() { return osutil::Getuid(); }

bool offersPM2BootRegistration() { return true; }
void removeDanglingHostLinks(const hostprovider::Provider& provider) { provider.CleanupZunBrokenSymlinks(); }

}  // namespace zun::cliapp
