// zun source: clone, back up and pull a service's or domain's tree.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::sourcecmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::sourcecmd
