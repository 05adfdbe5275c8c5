// zun ssl: issue, install, redirect, renew, sync, status and remove a host's
// certificate.
#pragma once

#include "cliapp/context.h"

namespace zun::cliapp::sslcmd {
Verdict Run(Context& ctx, const Words& words, bool jsonMode);
}  // namespace zun::cliapp::sslcmd
