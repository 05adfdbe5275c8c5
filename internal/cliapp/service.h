// zun service: add, remove, start, stop, restart, logs, reload, status and
// chown of one service.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::servicecmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::servicecmd
