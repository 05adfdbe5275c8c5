// zun version (also -v, --version) and zun env: the program itself and the
// settings and detected paths the other commands use.
#pragma once

#include "cliapp/context.h"

// Not "version": that is the package of the product's name and number.
namespace zun::cliapp::versioncmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
Verdict Env(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::versioncmd
