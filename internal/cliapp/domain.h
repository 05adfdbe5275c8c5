// zun domain: add, remove and list the workspace's domains.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::domaincmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::domaincmd
