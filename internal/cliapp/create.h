// zun create: the wizard that makes a domain, service, host, alias and
// certificate in one dialogue.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::createcmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::createcmd
