// Placeholder until the resource sampling lands: nothing is measured.
#include "resources.h"

#include "app.h"

namespace zun::cliapp {

std::string formatMemBytes(int64_t b) {
  if (b < (int64_t{1} << 30)) return strfmt::Sprintf("%.1fM", static_cast<double>(b) / (1 << 20));
  return strfmt::Sprintf("%.1fG", static_cast<double>(b) / (1 << 30));
}

std::pair<hostUsage, usageMap> App::collectResources(const std::vector<domainmodel::ServiceRef>&,
                                                     const std::map<std::string, pm2::ProcessInfo>*) {
  return {};
}

}  // namespace zun::cliapp
