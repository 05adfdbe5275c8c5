// The doctor family's own parts: its module over the run's context.
#pragma once

#include <string>
#include <vector>

#include "cliapp/context.h"
#include "cliapp/engine_uses.h"
#include "config/config.h"
#include "osutil/osutil.h"

namespace zun::cliapp {

// A certbot timer or cron entry (or launchd job) exists on this machine.
bool certbotRenewalScheduled();
// ".env" and ".env.*" regular files under the root; depth first, names in
// order, no link followed.
std::vector<std::pair<std::string, osutil::FileInfo>> workspaceEnvFiles(const std::string& root);
// Those of them that grant other accounts any permission.
std::vector<std::string> scanLooseEnvFiles(const std::string& root);
// The files written for the operator alone (mode 0600 on unix, a
// protected access list on Windows) that are there: the configuration
// file, each domain's services record and pm2 ecosystem file, the
// workspace's .env files, the database profiles, each host's key and
// certificate records, and every backup (depth first, no link followed).
std::vector<std::string> privateFilePaths(const config::Config& cfg);

class DoctorModule : public Context {
 public:
  explicit DoctorModule(const Context& ctx) : Context(ctx) {}
  void checkZunHomeOwnership(reporter& r);
  void checkOperatorIdentity(reporter& r);
  void checkCertificateRenewalSchedule(reporter& r);
  // The four findings of owners, renewal and ".env" modes.
  void securityChecks(reporter& r);
  // The private files whose access list lets every local account read them.
  void checkPrivateFileAccess(reporter& r);
  std::vector<std::string> letsEncryptHosts();
  // Some enabled service runs under pm2.
  bool pm2ServiceEnabled();
  // The fullest file system of the workspace, the document roots and the
  // logs, by space or inodes; false at diagnose's failing share.
  bool checkDisk(reporter& r);
  // Both ends of the validity of every enabled host's certificate on
  // record; false when one is not valid now.
  bool checkCertificateValidity(reporter& r);
  Verdict cmdDoctor(const Words& words, bool jsonMode);
};

}  // namespace zun::cliapp
