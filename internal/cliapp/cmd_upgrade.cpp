// zun upgrade: asks the release download site which release is current,
// compares it with this program, and installs it only once the HTTPS
// download matched the published SHA-256: unpacked with tar, its installer
// run with root rights. The installer replaces the program; this command
// only fetches, verifies and starts it.
#include "cliapp/upgrade.h"
#include "cliapp/upgrade_internal.h"
#include "cliapp/version_internal.h"
#include "digest/digest.h"
#include "http/http.h"
#include "osutil/identity.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "report_platform.h"
#include "version/version.h"

#ifndef ZUN_DOWNLOAD_BASE_DEFAULT
#error "ZUN_DOWNLOAD_BASE_DEFAULT names the release site's download folder (set by CMake)"
#endif
#ifndef ZUN_DOWNLOAD_PAGE
#error "ZUN_DOWNLOAD_PAGE names the page where the builds without install.sh send the operator (set by CMake)"
#endif

namespace zun::cliapp {

namespace {

// The version reply is read up to here; a longer one fails to decode.
constexpr size_t kMaxReleaseReply = 65536;
// A checksum line longer than this cannot carry a listed name (the tag
// comes from a reply of at most 64 KiB) and is skipped unread.
constexpr size_t kMaxChecksumLine = 1 << 20;

bool equalFold(std::string_view a, std::string_view b) { return strfmt::ToLower(a) == strfmt::ToLower(b); }

bool isHTTPS(std::string_view url) { return url.size() >= 8 && equalFold(url.substr(0, 8), "https://"); }

// A text from the download site as it may be shown on a terminal.
std::string shown(const std::string& text) { return strfmt::EscapeControls(text); }

// Writes a downloaded body straight to the destination file, created only
// once the status is 200.
class DownloadSink : public http::BodySink {
 public:
  explicit DownloadSink(std::string dest) : dest_(std::move(dest)) {}

  bool Begin(int status) override {
    if (status != 200) return false;
    auto f = osutil::File::CreateMasked(dest_, 0666);
    if (!f) {
      createErr = f.error();
      return false;
    }
    file = std::move(*f);
    return true;
  }
  Error Write(std::string_view piece, bool*) override { return file.Write(piece); }

  osutil::File file;
  Error createErr;

 private:
  std::string dest_;
};

Error interruptedError() { return errors::New("interrupted; nothing was installed"); }

// Removes the run's temporary folder on every way out: its links are
// removed, never followed; what the installer left there as root goes
// through sudo after the run's consent.
class TempFolder {
 public:
  TempFolder(Context& app, std::string path) : app_(app), path_(std::move(path)) {}
  ~TempFolder() {
    auto removal = osutil::RemoveTreesPrivileged({path_});
    if (!removal.left.empty()) {
      const auto& first = removal.left.front();
      app_.warn("could not remove the temporary folder %s: %s", path_,
                first.err ? first.err.Message() : std::string("left behind"));
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  Context& app_;
  std::string path_;
};

}  // namespace

std::string baseURL() {
  std::string base(strfmt::TrimSpace(osutil::Getenv("ZUN_DOWNLOAD_BASE")));
  if (base.ends_with('/')) base.pop_back();
  if (base.empty()) return ZUN_DOWNLOAD_BASE_DEFAULT;
  return base;
}

std::string versionEndpoint(const std::string& base) { return base + "/version.php?format=json"; }

Result<release> decodeRelease(std::string_view body) {
  auto doc = jsonio::ParseFirst(body);
  if (!doc) return Fail(Errorf("could not read the reply: %w", doc.error()));
  release rel;
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return Fail(Errorf("could not read the reply: %w",
                         errors::New("json: cannot unmarshal " + jsonio::TypeName(*doc) + " into a release record")));
    }
    Error err = jsonio::ReadString(*doc, "tag", &rel.Tag);
    if (!err) err = jsonio::ReadString(*doc, "version", &rel.Version);
    if (!err) err = jsonio::ReadInt(*doc, "build", &rel.Build);
    if (!err) err = jsonio::ReadString(*doc, "tarball", &rel.Tarball);
    if (!err) err = jsonio::ReadString(*doc, "sha256", &rel.SHA256);
    if (err) return Fail(Errorf("could not read the reply: %w", err));
  }
  if (rel.Tag.empty() || rel.Tarball.empty()) return Fail(errors::New("the reply named no release"));
  return rel;
}

Result<release> fetchLatestRelease() {
  std::string base = baseURL();
  // The installer runs as root and its checksum comes from the same site:
  // over plain HTTP anyone on the path could swap both.
  if (!isHTTPS(base)) return Fail(errors::New("only https:// download addresses are allowed"));
  auto reply = http::GetBounded(versionEndpoint(base), kMaxReleaseReply);
  if (!reply) return Fail(reply.error());
  if (reply->status == 503) {
    return Fail(errors::New("the download site has no published release right now (HTTP 503)"));
  }
  if (reply->status != 200) return Fail(Errorf("unexpected HTTP %d", reply->status));
  return decodeRelease(reply->body);
}

std::string installedReleaseLabel(std::optional<int> build) {
  if (build) return releaseTagFor(build);
  return strfmt::Sprintf("v%s (build unknown)", version::Version);
}

ReleaseComparison compareRelease(const release& rel, std::optional<int> build) {
  if (!build) return ReleaseComparison::NoBuild;
  if (rel.Version == version::Version) {
    if (rel.Build == *build) return ReleaseComparison::Current;
    if (rel.Build < *build) return ReleaseComparison::PublishedOlder;
  }
  return ReleaseComparison::Other;
}

void UpgradeModule::printUpgradeComparison(const release& rel, std::optional<int> build) {
  Out->Write(strfmt::Sprintf("\nUpgrade\n-------\nInstalled : %s\nPublished : %s\nSource    : %s/%s\n\n",
                             installedReleaseLabel(build), shown(rel.Tag), shown(http::Redacted(baseURL())), shown(rel.Tarball)));
}

Error upgradeRefusal(const std::string& downloadPage) {
  return Errorf("zun upgrade installs through install.sh, which is a unix shell script.\n"
                "On Windows, download the new release from %s and replace the binary.",
                downloadPage);
}

Error UpgradeModule::cmdUpgrade(const Words& words) {
  // Nothing is read, asked or fetched where install.sh cannot run.
  if (!kSelfUpgrade) return upgradeRefusal(ZUN_DOWNLOAD_PAGE);
  flags f = parseFlags(words);
  bool skipConfirm = f.Has("yes") || f.Has("y");

  auto rel = fetchLatestRelease();
  if (!rel) {
    return errf("could not ask %s which release is current: %s", http::Redacted(versionEndpoint(baseURL())), rel.error().Message());
  }
  std::optional<int> build = version::BuildNumber();
  printUpgradeComparison(*rel, build);

  switch (compareRelease(*rel, build)) {
    case ReleaseComparison::Current:
      ok("Already on the current release (%s).", shown(rel->Tag));
      return {};
    case ReleaseComparison::PublishedOlder:
      warn("This binary (build %d) is newer than the published release (build %d).", *build, rel->Build);
      info("That normally means a local build. Continuing would install the older, published one.");
      break;
    case ReleaseComparison::NoBuild:
      warn("This binary has no build number, so there is nothing to compare against.");
      break;
    case ReleaseComparison::Other:
      break;
  }

  if (!skipConfirm && !confirmYesDefaultYes(strfmt::Sprintf("Install %s?", shown(rel->Tag)))) {
    info("Nothing was changed.");
    return {};
  }
  return installRelease(*rel);
}

Error UpgradeModule::installRelease(const release& rel) {
  std::string parent = Cfg.Tmp;
  // Absolute, so the installer's path still holds once it runs in its own
  // folder.
  if (!pathutil::IsAbs(parent)) parent = pathutil::Join({osutil::WorkingDir(), parent});
  // Ctrl-C or a termination stops the work at the next step, the folder
  // goes, and then the signal ends the run (the latch outlives the folder).
  proc::InterruptLatch latch;
  auto made = osutil::MkdirTemp(parent, "zun-upgrade-");
  if (!made) return made.error();
  TempFolder tmp(*this, *made);

  info("Downloading %s", shown(rel.Tag));
  std::string archive = pathutil::Join({tmp.path(), "package.tar.gz"});
  std::string base = baseURL();
  if (Error err = downloadTo(base + "/" + rel.Tarball, archive)) {
    return errf("could not download %s: %s", rel.Tag, err.Message());
  }
  if (Error err = verifyChecksum(rel, archive)) return err;
  if (proc::Interrupted()) return interruptedError();

  info("Extracting");
  proc::Cmd tar;
  tar.program = "tar";
  tar.args = {"-xzf", archive, "-C", tmp.path()};
  tar.out = proc::Output::Capture;
  tar.err = proc::Output::Merge;
  auto extracted = proc::Run(tar);
  if (extracted.err) {
    return errf("could not extract %s: %s: %s", rel.Tag, extracted.err.Message(),
                std::string(strfmt::TrimSpace(extracted.out)));
  }

  if (proc::Interrupted()) return interruptedError();
  auto script = findInstallScript(tmp.path());
  if (!script) return script.error();
  if (Error err = osutil::Chmod(*script, 0755)) return err;

  info("Running the installer from %s", shown(rel.Tag));
  // The installer is no program root may run by its path (it lies in this
  // account's folder): root's own sh reads it, after the question that
  // names it.
  if (auto err = rootstep::ConfirmElevation(strfmt::Sprintf("run '%s'", *script))) return err;
  auto cmd = rootstep::SudoCommand("sh", {*script});
  if (!cmd) return cmd.error();
  // An interrupt at the consent question must not let Enter run it.
  if (proc::Interrupted()) return interruptedError();
  cmd->dir = pathutil::Dir(*script);
  cmd->in = proc::Input::Inherit;
  cmd->out = proc::Output::Inherit;
  cmd->err = proc::Output::Inherit;
  auto ran = proc::Run(*cmd);
  if (ran.err) return errf("the installer from %s did not finish: %s", rel.Tag, ran.err.Message());

  ok("Upgraded to %s. Run `zun version` to confirm.", shown(rel.Tag));
  return {};
}

Error UpgradeModule::verifyChecksum(const release& rel, const std::string& archivePath) {
  if (rel.SHA256.empty()) {
    return errf("the release %s publishes no checksum, so its download cannot be verified. Nothing was installed.",
                rel.Tag);
  }
  std::string list = pathutil::Join({pathutil::Dir(archivePath), "published.sha256"});
  if (Error err = downloadTo(baseURL() + "/" + rel.SHA256, list)) {
    return errf("could not download the published checksum: %s. Nothing was installed.", err.Message());
  }
  auto expected = checksumFor(list, rel.Tag + ".tar.gz");
  if (!expected) return expected.error();
  auto actual = fileSHA256(archivePath);
  if (!actual) return actual.error();
  if (!equalFold(*actual, *expected)) {
    return errf("checksum mismatch for %s.\nThe download is corrupt or has been tampered with. Nothing was installed.",
                rel.Tag);
  }
  ok("Checksum verified");
  return {};
}

Result<std::string> checksumFor(const std::string& listPath, const std::string& name) {
  std::string line;
  bool overlong = false;
  std::optional<std::string> found;
  auto consider = [&] {
    if (overlong) return;
    auto fields = strfmt::Fields(line);
    if (fields.size() == 2 && fields[1] == name) found = fields[0];
  };
  Error err = osutil::ReadRegularFile(listPath, [&](std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!overlong && line.size() + part.size() > kMaxChecksumLine) {
        overlong = true;
        line.clear();
      }
      if (!overlong) line.append(part);
      if (nl == std::string_view::npos) break;
      consider();
      if (found) return false;
      line.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
    return true;
  });
  if (err) return Fail(Errorf("could not read the published checksum: %w", err));
  if (!found) consider();  // a last line without a line feed
  if (!found) return Fail(Errorf("the published checksum does not cover %s", name));
  return *found;
}

Result<std::string> fileSHA256(const std::string& path) {
  auto sum = digest::SHA256Stream::New();
  if (!sum) return Fail(sum.error());
  Error fed;
  Error err = osutil::ReadRegularFile(path, [&](std::string_view chunk) {
    fed = sum->Update(chunk);
    return !fed;
  });
  if (err) return Fail(err);
  if (fed) return Fail(fed);
  return sum->FinishHex();
}

Error downloadTo(const std::string& url, const std::string& dest) {
  DownloadSink sink(dest);
  http::GetOptions opts;
  opts.cancelled = [] { return proc::Interrupted() != 0; };
  auto status = http::Get(url, sink, opts);
  if (!status) return status.error();
  if (*status != 200) return Errorf("HTTP %d from %s", *status, http::Redacted(url));
  if (sink.createErr) return sink.createErr;
  if (Error err = sink.file.Sync()) return err;
  return sink.file.Close();
}

Result<std::string> findInstallScript(const std::string& dir) {
  auto entries = osutil::ReadDir(dir);
  if (!entries) return Fail(entries.error());
  for (const auto& entry : *entries) {
    if (!entry.isDir) continue;
    std::string script = pathutil::Join({dir, entry.name, "install.sh"});
    // A regular file itself, never a link: the installer is made executable
    // and run as root, and a link could name any file outside the folder.
    auto st = osutil::Lstat(script);
    if (st && st->isRegular) return script;
  }
  return Fail(errors::New("no install.sh inside the downloaded release"));
}

}  // namespace zun::cliapp

namespace zun::cliapp::upgrade {
Verdict Run(Context& ctx, const Words& words, bool) { return {false, UpgradeModule(ctx).cmdUpgrade(words)}; }
}  // namespace zun::cliapp::upgrade
