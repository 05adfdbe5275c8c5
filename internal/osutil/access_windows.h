// Whether a file's access list lets every local account read it: the test
// behind the doctor's warning about private files (the ones the unix build
// writes with mode 0600) made before the program gave them a protected list,
// or copied in from elsewhere.
#pragma once

#include <windows.h>

#include <string>

#include "errors/errors.h"

namespace zun::osutil {

// True when the descriptor has no access list (everyone may do anything),
// or when an allow entry grants Everyone, Authenticated Users or Users the
// right to read the file's data before a deny entry keeps them out.
// Entries that only pass down to children do not count.
bool AdmitsLocalUsers(PSECURITY_DESCRIPTOR sd);
// The same for the file at path.
Result<bool> FileAdmitsLocalUsers(const std::string& path);
// Whether a workspace root's list is left as it is: protected from what
// the folder above hands down, and letting no local account read, neither
// the root nor what it hands down to the tree (one the operator set so;
// earlier versions' list let local users read).
bool WorkspaceRootListStays(PSECURITY_DESCRIPTOR sd);

}  // namespace zun::osutil
