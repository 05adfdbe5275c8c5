#include "access_windows.h"

#include <aclapi.h>

#include "win32/win32.h"

namespace zun::osutil {
namespace {

// The read rights a generic or specific mask may carry.
constexpr ACCESS_MASK kReadData = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

bool isLocalUsersSid(PSID sid) {
  static const WELL_KNOWN_SID_TYPE everyone[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid};
  for (auto type : everyone) {
    if (IsWellKnownSid(sid, type)) return true;
  }
  return false;
}

}  // namespace

bool AdmitsLocalUsers(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return false;
  if (!present || dacl == nullptr) return true;
  // Entries are weighed in order: a deny of reading to one of the three
  // before any grant keeps them all out (every local account is in each).
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      if (isLocalUsersSid(&ace->SidStart) && (ace->Mask & kReadData)) return true;
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* ace = static_cast<ACCESS_DENIED_ACE*>(raw);
      if (isLocalUsersSid(&ace->SidStart) && (ace->Mask & kReadData)) return false;
    }
  }
  return false;
}

namespace {

// An allow entry that hands the right to read down to the files or folders
// made below (an inherit-only one included, which AdmitsLocalUsers leaves
// out for the folder itself).
bool passesReadingDown(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (!(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (isLocalUsersSid(&ace->SidStart) && (ace->Mask & kReadData)) return true;
  }
  return false;
}

}  // namespace

bool WorkspaceRootListStays(PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision) || !(control & SE_DACL_PROTECTED)) return false;
  // What the tree inherits counts as much as what the root itself allows.
  return !AdmitsLocalUsers(sd) && !passesReadingDown(sd);
}

Result<bool> FileAdmitsLocalUsers(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = win32::WidePath(path);
  DWORD rc = GetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Fail(win32::PathError("getacl", path, rc));
  bool open = AdmitsLocalUsers(sd);
  LocalFree(sd);
  return open;
}

}  // namespace zun::osutil
