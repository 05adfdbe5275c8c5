// pm2, the process manager of node, go and python services: the per-domain
// ecosystem file that pm2 reads.
#pragma once

#include <string>

#include "domainmodel/store.h"
#include "errors/errors.h"

namespace zun::pm2 {

// The pm2 process name of a service: "zun_<domain>_<service>".
std::string Name(const std::string& domain, const std::string& service);
// <domain folder>/zun.config.json
std::string EcosystemPath(const std::string& domainDir);
// Rebuilds the domain's ecosystem file from its service records.
Error WriteEcosystem(const domainmodel::Store& store, const std::string& domain);

}  // namespace zun::pm2
