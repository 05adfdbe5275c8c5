// zun deploy and zun rollback: a service brought up to date from its git
// repository, or reset to its branch on origin.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::deploycmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::deploycmd

namespace zun::cliapp::rollbackcmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::rollbackcmd
