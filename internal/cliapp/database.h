// zun database: the profiles of a domain's databases and their backups.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::databasecmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::databasecmd
