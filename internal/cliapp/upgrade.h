// zun upgrade: fetch, verify and install the release the download site
// publishes.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::upgrade {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::upgrade
