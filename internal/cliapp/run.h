// zun run: every enabled service brought up, with what it needs.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::runcmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::runcmd
