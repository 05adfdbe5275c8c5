// What the version report is made of: the build's revision, the report
// record, and the module that builds and prints it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cliapp/context.h"

namespace zun::cliapp {

// The source revision the build recorded; empty texts and false for none.
struct BuildRevisionInfo {
  std::string ID;
  std::string Time;
  bool Modified = false;
};

// What `zun version` reports.
struct versionReport {
  int Schema = 1;
  std::string Product;
  std::string Version;
  std::string Release;
  std::string Commit;
  std::string OS;
  std::string Distro;  // left out of the JSON when empty
  std::string Build;
  std::string Bin;
  bool WorkspaceInitialized = false;
  bool distroKnown = false;  // not written; the text form shows Distro only then
};
jsonio::Value toJSON(const versionReport& r);

// "v<version>-b<N>", or the unknown-build form without a build number.
std::string releaseTag();
std::string releaseTagFor(std::optional<int> build);
BuildRevisionInfo buildRevision();
// The short id, "-dirty" for a modified tree, and " (<time>)" when known;
// "unknown" without a revision.
std::string formatCommit();
std::string formatCommitFrom(const BuildRevisionInfo& rev);
// A relative program path made absolute against the working folder (a
// leading "./" dropped).
std::string absoluteProgramPath(const std::string& reported, const std::string& workDir);
// PRETTY_NAME of an os-release text (shell quoting undone) and whether it
// names one.
std::pair<std::string, bool> osReleasePrettyName(std::string_view text);
// The engine word ClientBin takes for a DetectEngine label; "" for others.
std::string engineForLabel(const std::string& label);
std::string dbEngineForDetect();

class VersionModule : public Context {
 public:
  explicit VersionModule(const Context& ctx) : Context(ctx) {}
  versionReport buildVersionReport();
  void printVersionReport(const versionReport& r);
  Error cmdVersion(bool jsonMode);
  Error cmdEnv(const Words& words);
};

}  // namespace zun::cliapp
