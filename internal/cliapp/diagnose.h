// zun diagnose and zun health: the reports' engine over this run's
// workspace, for one target or the whole fleet.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::diagnosecmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
Verdict Health(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::diagnosecmd
