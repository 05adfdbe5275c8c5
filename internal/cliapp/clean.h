// zun clean (leftovers no service owns) and zun reset (the workspace emptied
// after a typed confirmation).
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::cleancmd {
Verdict Clean(Context& ctx, const Words& words, bool jsonMode);
Verdict Reset(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::cleancmd
