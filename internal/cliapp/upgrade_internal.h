// What the upgrade command is made of: the release record, the download
// site's replies and checksums, and the module that installs a release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cliapp/context.h"

namespace zun::cliapp {

// Where the refusal of the builds that cannot run install.sh sends the
// operator: the two lines of its error, the page in the second.
Error upgradeRefusal(const std::string& downloadPage);

// The release the download site publishes (its version reply).
struct release {
  std::string Tag;      // shown to the operator; Tag + ".tar.gz" is its name in the checksum list
  std::string Version;  // compared with this program's version text
  int64_t Build = 0;
  std::string Tarball;  // archive path under the base
  std::string SHA256;   // checksum-list path under the base; may be empty
};

// How the published release stands to this program: the same release, the
// same version with a lower build, no build number here to compare, or
// anything else (versions are not ordered).
enum class ReleaseComparison { Current, PublishedOlder, NoBuild, Other };

// ZUN_DOWNLOAD_BASE trimmed, one trailing "/" dropped; the built-in base
// when that leaves nothing.
std::string baseURL();
std::string versionEndpoint(const std::string& base);
// The release record of a version reply: one JSON value, what follows it
// ignored; an error without a tag or an archive path.
Result<release> decodeRelease(std::string_view body);
Result<release> fetchLatestRelease();
// "v<version>-b<N>", or "v<version> (build unknown)" without a build number.
std::string installedReleaseLabel(std::optional<int> build);
ReleaseComparison compareRelease(const release& rel, std::optional<int> build);
// The digest that the checksum list gives for the name: the first line of
// exactly two fields whose second is the name.
Result<std::string> checksumFor(const std::string& listPath, const std::string& name);
// The file's SHA-256 as lower-case hexadecimal text, read piece by piece.
Result<std::string> fileSHA256(const std::string& path);
// GETs the address into dest (created only for status 200), flushed to disk.
Error downloadTo(const std::string& url, const std::string& dest);
// The installer of an unpacked release: "install.sh" in the first folder
// (by name) at the top that holds one.
Result<std::string> findInstallScript(const std::string& dir);

class UpgradeModule : public Context {
 public:
  explicit UpgradeModule(const Context& ctx) : Context(ctx) {}
  void printUpgradeComparison(const release& rel, std::optional<int> build);
  Error installRelease(const release& rel);
  Error verifyChecksum(const release& rel, const std::string& archivePath);
  Error cmdUpgrade(const Words& words);
};

}  // namespace zun::cliapp
