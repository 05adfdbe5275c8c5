// zun setup: the wizard that writes the configuration, makes the workspace
// and sets up its web server.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::setupcmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::setupcmd
