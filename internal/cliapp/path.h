// zun path and zun shell-init: the folder of a target, and the shell function that goes there.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::pathcmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
Verdict ShellInit(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::pathcmd
