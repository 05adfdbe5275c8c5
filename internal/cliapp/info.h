// zun info: one page of what is known about a service.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::infocmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::infocmd
