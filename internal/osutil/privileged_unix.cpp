// The privileged routines on unix systems: every step of theirs that may
// take root rights (the walk of a run that is root itself, the sudo
// scripts, the consent) is the root boundary's, which this file hands them
// to.
#include <sys/stat.h>

#include "privileged.h"
#include "rootstep/files_unix.h"

namespace zun::osutil {

// Both the plain write and its elevated fallback are handed to rootstep; this file only picks
// which to call.
Error atomicWrite(const std::string& path, std::string_view data, const WriteSpec& spec) {
  return rootstep::AtomicWrite(path, data, spec);
}

// Only a permission failure lets WriteFilePrivileged try the sudo fallback; any other error is
// returned unchanged.
bool fallbackMayMend(const Error& err) { return errors::IsPermission(err); }

Error writeFilePrivilegedFallback(const std::string& path, std::string_view data, const WriteSpec& spec) {
  return rootstep::WriteElevated(path, data, spec);
}

Error EnsureDir(const std::string& dir) { return rootstep::EnsureDir(dir); }

Result<std::string> ReadFilePrivileged(const std::string& path) { return rootstep::ReadFilePrivileged(path); }

Error RemoveFilePrivileged(const std::string& path) { return rootstep::RemoveFilePrivileged(path); }

TreeRemoval RemoveTreesPrivileged(const std::vector<std::string>& paths) {
  return rootstep::RemoveTreesPrivileged(paths);
}

// Reads uid and gid through Stat, so a symbolic link at path reports its target's owner, not the
// link's own.
Result<Owner> FileOwner(const std::string& path) {
  auto info = Stat(path);
  if (!info) return Fail(info.error());
  return Owner{info->uid, info->gid};
}

Error Chown(const std::string& path, uint32_t uid, uint32_t gid) { return rootstep::Chown(path, uid, gid); }

Error ClaimOwnership(const std::string& dir) { return rootstep::ClaimOwnership(dir); }

Error SecureWorkspaceRoot(const std::string&) { return {}; }

Error EnsureOwnedBy(const std::string& path, const std::string& user) {
  // An empty user hands the path to ClaimOwnership instead of to a named account.
  if (user.empty()) return ClaimOwnership(path);
  auto account = LookupUser(user);
  if (!account) return Errorf("cannot resolve the configured zun account %q: %w", user, account.error());
  // Accepts 1 to 10 ASCII digits whose value fits in 32 bits: "4294967295" passes, "4294967296",
  // "" and "-1" fail; ten digits cannot overflow the 64-bit sum.
  auto parseId = [](const std::string& text, uint32_t* out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  };
  uint32_t uid = 0, gid = 0;
  if (!parseId(account->uid, &uid)) return Errorf("account %q has a non-numeric uid %q", user, account->uid);
  if (!parseId(account->gid, &gid)) return Errorf("account %q has a non-numeric gid %q", user, account->gid);
  auto owner = FileOwner(path);
  if (!owner) return owner.error();
  // When both the uid and the gid already match, nothing is asked of rootstep.
  if (owner->uid == uid && owner->gid == gid) return {};
  // If either id differs, the whole change goes to rootstep together with the account's name.
  return rootstep::GiveTo(path, uid, gid, user);
}

}  // namespace zun::osutil
