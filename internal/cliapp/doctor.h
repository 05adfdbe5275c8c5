// zun doctor: the workspace, the tools and the machine checked, as text or JSON.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::doctorcmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::doctorcmd
