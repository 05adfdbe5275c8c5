// The workspace folder tree, shared by setup and domain: which folders
// exist, who owns them, and the operator account recorded in host.env.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cliapp/context.h"

namespace zun::cliapp {

class WorkspaceTree : public Context {
 public:
  explicit WorkspaceTree(const Context& ctx) : Context(ctx) {}
  std::vector<std::string> rootDirs() const;
  Error ensureRootDirs();
  std::vector<std::string> sweepDirs() const;
  std::vector<uint32_t> treeOwnerUIDs() const;
  void setupOperatorAccount();
  Error applyOperatorAccount();
  Error alignTreeOwnership(const std::vector<uint32_t>& priorOwners);
};

}  // namespace zun::cliapp
