// Who may open the files the program writes on Windows. A file the unix
// build writes with mode 0600 (no group or other bits) gets a protected
// access list from its creation on: the user the program runs as (the
// token's user, not its default owner, which is Administrators in an
// elevated run), SYSTEM and Administrators, nothing inherited. Other files
// inherit from their folder; the workspace root stops inheriting, so what
// the folder above allows (C:\ProgramData lets every local user add
// folders) stays out, and grants the same three alone to its whole tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "win32/win32.h"

namespace zun::osutil {

// A self-contained absolute security descriptor with its access list.
class SecurityDescriptor {
 public:
  SECURITY_DESCRIPTOR* Get() { return &sd_; }
  SECURITY_ATTRIBUTES Attributes() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &sd_, FALSE}; }
  PACL Dacl() { return reinterpret_cast<PACL>(acl_.data()); }

 private:
  friend Result<std::unique_ptr<SecurityDescriptor>> buildDescriptor(bool folder);
  SECURITY_DESCRIPTOR sd_{};
  std::string acl_;
  std::string user_;
  std::string system_;
  std::string admins_;
};

// True for the modes the unix build keeps from everyone else (0600, 0700).
inline bool IsPrivateMode(uint32_t mode) { return (mode & 077) == 0; }

Result<std::unique_ptr<SecurityDescriptor>> PrivateFileDescriptor();
// The private list for a folder (0700): what it grants, its content inherits.
Result<std::unique_ptr<SecurityDescriptor>> PrivateFolderDescriptor();
Result<std::unique_ptr<SecurityDescriptor>> WorkspaceRootDescriptor();
// The descriptor's access list in the system's text form ("D:P(A;;FA;;;SY)").
Result<std::string> DaclText(SecurityDescriptor& sd);
// The text form of the current user's SID ("S-1-5-21-...").
Result<std::string> CurrentUserSID();

// Opens the file for writing: CREATE_NEW, CREATE_ALWAYS or OPEN_EXISTING
// (then truncated), never through a symbolic link. A private mode gives
// the file the private descriptor, also when it existed before.
Result<win32::Handle> OpenForWrite(const std::string& path, uint32_t mode, DWORD disposition);

}  // namespace zun::osutil
