// zun host: list, test and reload the web server; add, remove and follow the
// logs of a host.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::hostcmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::hostcmd
