// zun service chown <domain>/<service> [<user>]: hands a service's folder
// tree to the operator (or a named account). Owners change, groups never
// do; files of a per-service pool account keep their owner.
//
// Only what lies inside the folder changes: links are changed themselves
// and never followed, the walk stays on the folder's file system, and a
// file with more than one hard link is left alone, since its other names
// may lie anywhere on that file system.
#include "app.h"
#include "cliapp/service_internal.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"

#include <set>

namespace zun::cliapp {

namespace {

constexpr std::string_view kPoolAccountPrefix = "zun_";

// What one walk of a tree finds: each distinct owner in the order first
// met, and the files that have other hard links.
struct TreeSurvey {
  std::vector<uint32_t> owners;
  std::vector<std::string> multiLinked;
};

// Walks without following links and without leaving the folder's file
// system; what cannot be visited is skipped.
TreeSurvey surveyTree(const std::string& dir) {
  TreeSurvey survey;
  auto root = osutil::Lstat(dir);
  if (!root) return survey;
  std::set<uint32_t> seen;
  std::vector<std::pair<std::string, osutil::FileInfo>> stack = {{dir, *root}};
  while (!stack.empty()) {
    auto [path, info] = std::move(stack.back());
    stack.pop_back();
    if (seen.insert(info.uid).second) survey.owners.push_back(info.uid);
    if (!info.isDir && info.nlink > 1) survey.multiLinked.push_back(path);
    if (!info.isDir || info.dev != root->dev) continue;
    auto entries = osutil::ReadDir(path);
    if (!entries) continue;
    // Reversed onto the stack, so entries are met in name order.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      std::string child = pathutil::Join({path, it->name});
      if (auto ci = osutil::Lstat(child)) stack.emplace_back(child, *ci);
    }
  }
  return survey;
}

std::vector<uint32_t> poolAccounts(const std::vector<uint32_t>& owners) {
  std::vector<uint32_t> ids;
  for (uint32_t uid : owners) {
    if (isServiceAccountUID(uid)) ids.push_back(uid);
  }
  return ids;
}

}  // namespace

bool isServiceAccountUID(uint32_t uid) {
  auto account = osutil::LookupUserID(std::to_string(uid));
  return account && account->name.size() >= 4 && account->name.starts_with(kPoolAccountPrefix);
}

std::vector<uint32_t> poolAccountUIDsUnder(const std::string& dir) { return poolAccounts(surveyTree(dir).owners); }

Result<osutil::User> ServiceModule::resolveChownTarget(const Words& words) {
  std::string name;
  for (const auto& w : words) {
    if (w.starts_with("-")) continue;
    name = w;
    break;
  }
  if (name.empty()) name = Cfg.OperatorUser;
  if (name.empty()) {
    return Fail(errf(
        "no account given and no operator account is configured for this host.\nName one (zun service chown "
        "<domain>/<service> <user>), or run `zun setup` to record one."));
  }
  auto account = osutil::LookupUser(name);
  if (!account) return Fail(errf("no such account: %s", name));
  if (account->name.starts_with(kPoolAccountPrefix)) {
    return Fail(errf(
        "%s is a php-fpm pool account: it reads the service through the group and must not own the files it "
        "serves.\nName the operator account instead.",
        account->name));
  }
  return account;
}

Error ServiceModule::chownServiceTree(const std::string& dir, const osutil::User& account) {
  TreeSurvey survey = surveyTree(dir);
  std::vector<std::string> args = {"-P", dir, "-xdev"};
  for (uint32_t uid : poolAccounts(survey.owners)) {
    args.insert(args.end(), {"!", "-uid", std::to_string(uid)});
  }
  // -execdir hands chown each name from inside its own folder, so a folder
  // swapped for a link while find runs cannot lead it outside the tree.
  args.insert(args.end(), {"(", "-type", "d", "-o", "-links", "1", ")", "-execdir", "chown", "-h", account.uid,
                           "{}", "+"});
  auto cmd = rootstep::SudoCommand("find", args);
  if (!cmd) return cmd.error();
  // -execdir refuses a search path with relative entries; chown is found on
  // the system's own.
  cmd->env.emplace_back("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  cmd->out = proc::Output::Capture;
  cmd->err = proc::Output::Merge;
  auto res = proc::Run(*cmd);
  if (res.err) {
    return errf("cannot hand %s to %s (%s): %w: %s", dir, account.name, osutil::kSudoHint, res.err,
                strfmt::TrimSpace(res.out));
  }
  for (const auto& path : survey.multiLinked) {
    warn("%s keeps its owner: it has other hard links, which may lie outside the service folder", path);
  }
  return {};
}

Error ServiceModule::cmdServiceChown(const std::string& domain, const std::string& service, const Words& words) {
  if (auto err = ServiceRuntimeModule(*this).requireServiceExists(domain, service)) return err;
  auto account = resolveChownTarget(words);
  if (!account) return account.error();
  if (auto err = chownServiceTree(Store.ServiceDir(domain, service), *account)) return err;
  ok("%s/%s now belongs to %s", domain, service, account->name);
  PHPPoolModule(*this).reapplyPHPPoolAccess(domain, service);
  return {};
}

}  // namespace zun::cliapp
