// The web servers on Windows. Finding, controlling and watching nginx and
// apache there is not built yet: no program is found, so every control step
// reports the server's binary as not found, nothing counts as running, and
// configured commands are refused rather than run through a shell the
// operator did not write them for.
#include "impl.h"
#include "osutil/osutil.h"

namespace zun::hostprovider {

namespace {

const Error errNotAvailable = errors::New("web-server control is not available in the Windows build yet");

}  // namespace

const serverLayout& nginxLayout() {
  static const serverLayout layout{
      .availableCandidates = {},
      .logCandidates = {},
      .fallbackAvailable = "C:\\nginx\\conf\\sites-available",
      .fallbackEnabled = "C:\\nginx\\conf\\sites-available",
      .fallbackLog = "C:\\nginx\\logs",
      .programNames = {},
      .programFallbacks = {},
      .brewService = "",
      .processNames = {},
  };
  return layout;
}

const serverLayout& apacheLayout() {
  static const serverLayout layout{
      .availableCandidates = {},
      .logCandidates = {},
      .fallbackAvailable = "C:\\Apache24\\conf\\sites-available",
      .fallbackEnabled = "C:\\Apache24\\conf\\sites-available",
      .fallbackLog = "C:\\Apache24\\logs",
      .programNames = {},
      .programFallbacks = {},
      .brewService = "",
      .processNames = {},
  };
  return layout;
}

bool serverRunning(const serverLayout&) { return false; }

bool masterProcessRunning(const std::vector<std::string>&) { return false; }

Error shellRun(const std::string&) { return errNotAvailable; }

Error runSudo(const std::string&, const std::vector<std::string>&) { return errNotAvailable; }

bool brewServiceStarted(const std::string&) { return false; }

const std::vector<std::string> unixPHPFPMSockets = {};

}  // namespace zun::hostprovider
