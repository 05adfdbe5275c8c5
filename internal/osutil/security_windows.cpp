/*
 * Builds the access lists that make files and folders private on Windows and applies them when a
 * file is opened for writing. Each list grants full access to the running account, the local
 * system account and the built-in Administrators group, and is marked protected so nothing is
 * inherited from the parent folder. buildDescriptor gathers the three SIDs into the returned
 * object, sizes and fills the list, and attaches it to the descriptor; the public getters differ
 * only in whether the entries pass down to a folder's contents. OpenForWrite gives a file whose
 * mode IsPrivateMode calls private this list when creating it, and sets it through the handle when
 * the file already existed.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>

#include "security_windows.h"

namespace zun::osutil {
namespace {

Result<std::string> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  // Sized for the largest SID, then cut to the size written, so the string holds exactly the SID's
  // bytes.
  std::string sid(SECURITY_MAX_SID_SIZE, '\0');
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return Fail(win32::FromCode(GetLastError()));
  sid.resize(size);
  return sid;
}

Result<std::string> tokenUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Fail(win32::FromCode(GetLastError()));
  win32::Handle owned(token);
  DWORD size = 0;
  // This call only learns the size needed; its expected failure is ignored.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return Fail(win32::FromCode(GetLastError()));
  // The SID points into buf, so its bytes are copied out before buf goes away; owned closes the
  // token on every return.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

}  // namespace

Result<std::unique_ptr<SecurityDescriptor>> buildDescriptor(bool folder) {
  auto sd = std::make_unique<SecurityDescriptor>();
  auto user = tokenUserSid();
  if (!user) return Fail(user.error());
  auto system = wellKnownSid(WinLocalSystemSid);
  if (!system) return Fail(system.error());
  auto admins = wellKnownSid(WinBuiltinAdministratorsSid);
  if (!admins) return Fail(admins.error());
  sd->user_ = *user;
  sd->system_ = *system;
  sd->admins_ = *admins;

  struct Grant {
    std::string* sid;
    DWORD mask;
  };
  const Grant grants[] = {{&sd->user_, FILE_ALL_ACCESS}, {&sd->system_, FILE_ALL_ACCESS},
                          {&sd->admins_, FILE_ALL_ACCESS}};
  DWORD size = sizeof(ACL);
  // Each entry takes the ACCESS_ALLOWED_ACE header without its SidStart DWORD, plus the SID's
  // length; the sum leaves AddAccessAllowedAceEx enough room for all three grants.
  for (const auto& g : grants) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(g.sid->size());
  sd->acl_.assign(size, '\0');
  PACL acl = sd->Dacl();
  if (!InitializeAcl(acl, size, ACL_REVISION)) return Fail(win32::FromCode(GetLastError()));
  // What a folder grants, its files and folders inherit.
  DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  for (const auto& g : grants) {
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, g.mask, g.sid->data())) {
      return Fail(win32::FromCode(GetLastError()));
    }
  }
  // SE_DACL_PROTECTED keeps inheritable entries from the parent out, so only the three grants
  // apply.
  if (!InitializeSecurityDescriptor(&sd->sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd->sd_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd->sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Fail(win32::FromCode(GetLastError()));
  }
  return sd;
}

Result<std::unique_ptr<SecurityDescriptor>> PrivateFileDescriptor() { return buildDescriptor(false); }
Result<std::unique_ptr<SecurityDescriptor>> PrivateFolderDescriptor() { return buildDescriptor(true); }
// The tree holds sources, services' settings and logs: no other account's.
Result<std::unique_ptr<SecurityDescriptor>> WorkspaceRootDescriptor() { return buildDescriptor(true); }

Result<std::string> DaclText(SecurityDescriptor& sd) {
  wchar_t* text = nullptr;
  // Only the DACL part is rendered as SDDL text; the system-allocated string is freed after
  // narrowing.
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.Get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    return Fail(win32::FromCode(GetLastError()));
  }
  std::string out = win32::Narrow(text);
  LocalFree(text);
  return out;
}

Result<std::string> CurrentUserSID() {
  auto sid = tokenUserSid();
  if (!sid) return Fail(sid.error());
  wchar_t* text = nullptr;
  // The SID comes out in its S-1-... text form; the buffer is freed with LocalFree after
  // narrowing.
  if (!ConvertSidToStringSidW(sid->data(), &text)) return Fail(win32::FromCode(GetLastError()));
  std::string out = win32::Narrow(text);
  LocalFree(text);
  return out;
}

Result<win32::Handle> OpenForWrite(const std::string& path, uint32_t mode, DWORD disposition) {
  std::wstring wpath = win32::WidePath(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  // An existing reparse point is refused with ELOOP and a folder with EISDIR before opening;
  // FILE_FLAG_OPEN_REPARSE_POINT makes the open act on a reparse point itself should one appear
  // after this check.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Fail(errors::PathError("open", path, ELOOP));
  }
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(errors::PathError("open", path, EISDIR));
  }
  std::unique_ptr<SecurityDescriptor> sd;
  // With no descriptor a new file gets the entries its folder passes down; only a private mode
  // attaches one.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  bool privateFile = IsPrivateMode(mode);
  if (privateFile) {
    auto built = PrivateFileDescriptor();
    if (!built) return Fail(Errorf("open %s: %w", path, built.error()));
    sd = std::move(*built);
    sa.lpSecurityDescriptor = sd->Get();
  }
  // Without the owner-write bit the file is read-only, all the rest of a
  // mode has no meaning here.
  DWORD fileAttrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // OPEN_EXISTING becomes TRUNCATE_EXISTING so old content is cut to zero; other dispositions pass
  // unchanged.
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE | GENERIC_READ | WRITE_DAC | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         disposition == OPEN_EXISTING ? TRUNCATE_EXISTING : disposition,
                         fileAttrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::PathError("open", path, GetLastError()));
  win32::Handle file(h);
  // An existing file kept its own list through the open.
  bool existed = disposition == OPEN_EXISTING || GetLastError() == ERROR_ALREADY_EXISTS;
  // The descriptor in sa applies only to a created file, so an existing one gets the private list
  // through the handle, opened with WRITE_DAC for this.
  if (privateFile && existed) {
    DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, sd->Dacl(), nullptr);
    if (rc != ERROR_SUCCESS) return Fail(win32::PathError("chmod", path, rc));
  }
  return file;
}

}  // namespace zun::osutil
