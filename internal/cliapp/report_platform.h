// What the reports and maintenance commands find different from one
// platform to the other; the messages stay in the portable commands.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "diagnosis/platform.h"
#include "errors/errors.h"

namespace zun::cliapp {

// Files carry unix owners, modes and execute bits (see diagnosis).
using diagnosis::kUnixPermissions;
// A host is enabled by a link into the enabled folder, which dangles once
// its file is gone. Where this is false (Windows), the enabled folder holds
// copies and nothing dangles.
extern const bool kLinkedHostFiles;
// upgrade installs through the release's install.sh. Where this is false
// (Windows), it points at the download page instead.
extern const bool kSelfUpgrade;

using diagnosis::programEntryNames;

// The distribution's name and whether it is known (from /etc/os-release on
// unix; never on Windows).
std::pair<std::string, bool> readDistro();

// Whether every local account may read the file: its "other" read bit on
// unix; on Windows an entry of its access list that lets Everyone,
// Authenticated Users or Users read it (or no list at all).
Result<bool> readableByAllLocalUsers(const std::string& path);

}  // namespace zun::cliapp
