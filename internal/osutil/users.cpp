// The account services run as, from the account database calls.
#include "osutil.h"

namespace zun::osutil {

Result<UnixAccount> CurrentUnixUser() {
  auto user = CurrentUser();
  if (!user) return Fail(Errorf("cannot resolve current user: %w", user.error()));
  auto group = LookupGroupName(user->gid);
  if (!group) return Fail(Errorf("cannot resolve primary group for %s: %w", user->name, group.error()));
  return UnixAccount{user->name, *group};
}

}  // namespace zun::osutil
