// zun source clone|pull|backup: zip archives of a service or domain folder
// (honouring the tree's ignore file and the domain's exclude list), a clone
// that swaps the old tree out only once the new one is ready, and a pull
// with an optional stash.
#include <cerrno>
#include <chrono>
#include <ctime>

#include "app.h"
#include "cliapp/deploy_internal.h"
#include "cliapp/source.h"
#include "cliapp/source_internal.h"
#include "domainmodel/names.h"
#include "osutil/file.h"
#include "osutil/follow.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "proc/proc.h"
#include "ziparchive/zip.h"

namespace zun::cliapp {

namespace {

constexpr size_t kCopyBuffer = 128 * 1024;

std::string nanoStamp() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

// Local time as YYYYMMDD_HHMMSS.
std::string backupStamp() {
  std::time_t now = std::time(nullptr);
  std::tm* t = std::localtime(&now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", t);
  return buf;
}

bool pathExists(const std::string& path) { return osutil::Lstat(path).has_value(); }

// Copies a regular file's bytes into the current archive entry.
Error addOpened(ziparchive::Writer& zw, Result<osutil::File> in, const std::string& name, std::vector<char>& buf) {
  if (!in) return in.error();
  auto info = in->Stat();
  if (!info) return info.error();
  if (auto err = zw.Create(name, static_cast<uint64_t>(info->size), info->mode)) return err;
  while (true) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto err = zw.Write(std::string_view(buf.data(), *n))) return err;
  }
  return in->Close();
}

Error addFile(ziparchive::Writer& zw, const std::string& path, const std::string& name, std::vector<char>& buf) {
  return addOpened(zw, osutil::File::OpenRegular(path), name, buf);
}

struct ZipWalk {
  ziparchive::Writer& zw;
  const std::vector<std::string>& exclude;
  const gitignore::Matcher* gi;
  const std::function<void(const std::string&)>& warn;
  std::string insidePrefix;  // the real path of the folder and a separator
  std::vector<char> buf = std::vector<char>(kCopyBuffer);

  // What a symbolic link contributes: the file it points at when that is a
  // regular file inside the archived folder; otherwise nothing and a warning,
  // so a link cannot pull in ~/.ssh or /dev/zero, and a dangling one cannot
  // fail the backup.
  Error addLink(const std::string& path, const std::string& rel) {
    auto real = osutil::RealPath(path);
    if (!real) {
      warn(strfmt::Sprintf("skipped %s: broken symbolic link", path));
      return {};
    }
    auto info = osutil::Stat(*real);
    if (!info) {
      warn(strfmt::Sprintf("skipped %s: broken symbolic link", path));
    } else if (info->isDir) {
      warn(strfmt::Sprintf("skipped %s: symbolic link to a folder", path));
    } else if (!info->isRegular) {
      warn(strfmt::Sprintf("skipped %s: symbolic link to something other than a regular file", path));
    } else if (!real->starts_with(insidePrefix)) {
      warn(strfmt::Sprintf("skipped %s: symbolic link to a file outside the archived folder", path));
    } else {
      return addFile(zw, *real, rel, buf);
    }
    return {};
  }

  Error walk(const std::string& dir, const std::string& relDir) {
    auto entries = osutil::ReadDir(dir);
    if (!entries) return entries.error();
    // Files are opened from the held folder: with root rights a path is
    // checked from the top at each open, which for tens of thousands of
    // files costs more than the copying.
    auto folder = osutil::Folder::Open(dir, false);
    if (!folder) return folder.error();
    for (const auto& e : *entries) {
      // The entry's name and the matching see "/" between segments on every
      // platform (an archive made on Windows unpacks as folders elsewhere);
      // only the file-system path takes the platform's separator.
      std::string path = pathutil::Join({dir, e.name});
      std::string rel = relDir.empty() ? e.name : relDir + "/" + e.name;
      if (excluded(rel, exclude) || (gi && gi->Match(rel, e.isDir))) continue;
      Error err;
      if (!osutil::NameOpensAsItself(e.name)) {
        // Opening it would read another file's bytes (or folder) instead.
        warn(strfmt::Sprintf("skipped %s: its name ends in a dot or a space, which this system cannot open", path));
      } else if (e.isDir) {
        err = walk(path, rel);
      } else if (e.isRegular) {
        err = addOpened(zw, folder->OpenRegular(e.name), rel, buf);
      } else if (e.isSymlink) {
        err = addLink(path, rel);
      } else {
        warn(strfmt::Sprintf("skipped %s: not a regular file or folder", path));
      }
      if (err) return err;
    }
    return {};
  }
};

// The archive file, telling the read-back of each write.
class ProgressSink : public ziparchive::Sink {
 public:
  ProgressSink(osutil::File* f, osutil::WriteProgress* progress) : f_(f), progress_(progress) {}
  Error Write(std::string_view data) override {
    if (auto err = f_->Write(data)) return err;
    if (progress_) progress_->Add(data.size());
    return {};
  }

 private:
  osutil::File* f_;
  osutil::WriteProgress* progress_;
};

Error copyEntry(const std::string& src, const std::string& dest, const osutil::FileInfo& info) {
  if (info.isSymlink) {
    auto target = osutil::Readlink(src);
    if (!target) return target.error();
    return osutil::Symlink(*target, dest);
  }
  if (!info.isDir) return copyFile(src, dest, info.mode & 0777);
  if (auto err = osutil::MkdirAll(dest, info.mode & 0777)) return err;
  auto entries = osutil::ReadDir(src);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string from = pathutil::Join({src, e.name});
    auto child = osutil::Lstat(from);
    if (!child) return child.error();
    if (auto err = copyEntry(from, pathutil::Join({dest, e.name}), *child)) return err;
  }
  return {};
}

void printWarnings(Context& app, std::initializer_list<std::string> lines) {
  for (const auto& line : lines) app.warn("%s", line);
}

}  // namespace

bool excluded(const std::string& relPath, const std::vector<std::string>& patterns) {
  std::string_view last = relPath;
  if (auto slash = relPath.rfind('/'); slash != std::string::npos) last = std::string_view(relPath).substr(slash + 1);
  for (const auto& p : patterns) {
    if (p.empty()) continue;
    if (last == p) return true;
    if (relPath.find("/" + p + "/") != std::string::npos) return true;
    if (relPath.starts_with(p + "/")) return true;
    // A pattern without glob characters matches only itself, tested above.
    if (p.find_first_of("*?[\\") != std::string::npos && gitignore::GlobMatch(p, last)) return true;
  }
  return false;
}

Error zipDir(const std::string& src, osutil::File& out, osutil::WriteProgress* progress,
             const std::vector<std::string>& excludePatterns, const gitignore::Matcher* gi,
             const std::function<void(const std::string&)>& warn) {
  auto realSrc = osutil::RealPath(src);
  if (!realSrc) return realSrc.error();
  ProgressSink sink(&out, progress);
  ziparchive::Writer zw(&sink);
  std::string inside = realSrc->ends_with(pathutil::Separator) ? *realSrc : *realSrc + pathutil::Separator;
  ZipWalk w{zw, excludePatterns, gi, warn, inside};
  Error walkErr = w.walk(src, "");
  Error closeErr = zw.Close();
  return walkErr ? walkErr : closeErr;
}

Error verifyZip(osutil::File& in) {
  ziparchive::Checker check;
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto err = check.Feed(std::string_view(buf.data(), *n))) return err;
  }
  if (auto err = check.Finish()) return err;
  return in.Close();
}

Result<std::string> SourceModule::sourceBackup(const std::string& target, const std::string& gitignoreOverride) {
  auto t = domainmodel::ParseTarget(target);
  if (!t) return Fail(t.error());
  std::string src = t->Service.empty() ? Store.DomainDir(t->Domain) : Store.ServiceDir(t->Domain, t->Service);
  std::string part = t->Service.empty() ? "domain" : t->Service;
  if (!dirExists(src)) return Fail(errf("source path not found: %s", src));
  auto settings = Store.LoadBackupConfig(t->Domain);
  if (!settings) return Fail(settings.error());
  const auto& cfg = settings->Source;

  bool useIgnoreFile = gitignoreOverride == "enable"    ? true
                       : gitignoreOverride == "disable" ? false
                                                        : cfg.UseGitIgnore;
  std::optional<gitignore::Matcher> matcher;
  if (useIgnoreFile) {
    auto loaded = gitignore::Load(pathutil::Join({src, ".gitignore"}));
    if (!loaded) return Fail(errf("reading .gitignore: %w", loaded.error()));
    matcher = std::move(*loaded);
  }

  std::string dir = pathutil::Join({Cfg.Backups, t->Domain, "source"});
  if (auto err = osutil::MkdirAll(dir, 0700)) return Fail(err);
  // The folder may predate this rule (made 0755 by domain add); tighten it
  // where we can, the archives themselves are 0600 either way.
  if (auto info = osutil::Stat(dir); info && (info->mode & 0777) != 0700) {
    if (auto err = osutil::Chmod(dir, 0700)) warn("could not make %s private: %s", dir, err);
  }

  // Written under its partial name, the archive takes its final one only
  // when it is whole, on disk and read back; a name taken within the same
  // second gets a counter, never replaced.
  osutil::PendingName name(dir, strfmt::Sprintf("%s_%s_%s", t->Domain, part, backupStamp()), ".zip");
  osutil::File out;
  auto create = [&](const std::string& partial) -> Error {
    // The archive holds every file of the tree, .env files included: only
    // its owner may read it.
    auto f = osutil::File::CreateNew(partial, 0600);
    if (!f) return f.error();
    out = std::move(*f);
    return {};
  };
  if (auto err = name.Reserve(create)) return Fail(err);

  // The read-back follows the writing on a thread of its own, so the data
  // is compressed and checked in the same pass. It reads the file this run
  // writes, through a handle of its own: the name could be made to point
  // elsewhere meanwhile. Declared before the follower, which ends first,
  // also when the writing ends by an exception: its guard gives up for the
  // writer.
  osutil::File reader;
  if (cfg.VerifyAfterBackup) {
    auto again = out.Reopen();
    if (!again) return Fail(again.error());
    reader = std::move(*again);
  }
  osutil::WriteProgress progress;
  ziparchive::Checker check;
  osutil::FileFollower follower;
  bool following = cfg.VerifyAfterBackup &&
                   follower.Start(
                       &reader, &progress, [&](std::string_view piece) { return check.Feed(piece); },
                       [&] { return check.Finish(); });
  LineSink warnLine = [this](const std::string& line) { warn("%s", line); };
  Error err = zipDir(src, out, following ? &progress : nullptr, cfg.Exclude, matcher ? &*matcher : nullptr, warnLine);
  if (!err) err = out.Sync();
  Error closeErr = out.Close();
  if (!err) err = closeErr;
  progress.Finish(!err);
  Error verifyErr = following ? follower.Join() : Error{};
  if (err) return Fail(err);
  if (cfg.VerifyAfterBackup && !following) verifyErr = verifyZip(reader);
  if (verifyErr) return Fail(errf("backup verification failed: %w", verifyErr));
  return name.Publish();
}

Error copyFile(const std::string& src, const std::string& dest, uint32_t mode) {
  auto in = osutil::File::OpenRegular(src);
  if (!in) return in.error();
  if (auto err = osutil::MkdirAll(pathutil::Dir(dest), 0755)) return err;
  // Create sets the mode even on an existing file, so a copied 0600 .env
  // never keeps the looser bits of the file it replaces.
  auto out = osutil::File::Create(dest, mode);
  if (!out) return out.error();
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto err = out->Write(std::string_view(buf.data(), *n))) return err;
  }
  if (auto err = in->Close()) return err;
  return out->Close();
}

Error copyDir(const std::string& src, const std::string& dest) {
  auto info = osutil::Lstat(src);
  if (!info) return info.error();
  return copyEntry(src, dest, *info);
}

void removeLeftover(const std::string& path, const LineSink& warn) {
  if (auto err = osutil::RemoveAll(path)) warn(strfmt::Sprintf("could not remove %s: %s", path, err));
}

Error moveDir(const std::string& src, const std::string& dest, const LineSink& warn) {
  Error err = osutil::Rename(src, dest);
  if (!err) return {};
  // Only a move across file systems turns into a copy: any other refusal
  // (say, something already standing at dest) must not end in removing dest.
  if (!osutil::IsCrossDevice(err)) return err;
  if (auto copyErr = copyDir(src, dest)) {
    removeLeftover(dest, warn);
    return copyErr;
  }
  removeLeftover(src, warn);
  return {};
}

Error replaceDir(const std::string& tmp, const std::string& dest, const LineSink& warn) {
  std::string aside = dest + ".zun-old-" + nanoStamp();
  if (auto err = osutil::Rename(dest, aside)) {
    removeLeftover(tmp, warn);
    return Errorf("could not move existing %s aside: %w", dest, err);
  }
  Error moveErr = moveDir(tmp, dest, warn);
  if (!moveErr) {
    removeLeftover(aside, warn);
    return {};
  }
  removeLeftover(dest, warn);
  if (auto err = osutil::Rename(aside, dest)) {
    return Errorf("%w (additionally failed to restore original %s: %s)", moveErr, dest, err);
  }
  return moveErr;
}

Error SourceModule::preserveDotEnv(const std::string& dest, const std::string& tmp) {
  std::string current = pathutil::Join({dest, ".env"});
  std::string repo = pathutil::Join({tmp, ".env"});
  auto info = osutil::Stat(current);
  if (!info) return {};
  bool repoHas = pathExists(repo);
  printWarnings(*this, {"==================== .env ====================",
                        strfmt::Sprintf(".env exists in %s", dest),
                        "A fresh clone replaces the whole tree. The source backup just",
                        "made ignores .gitignore, so it holds the current .env unless",
                        "the domain's backup exclude list leaves it out; in the tree",
                        "it stays only if you keep it below.",
                        repoHas ? "The cloned repository also contains its own .env."
                                : "The cloned repository does NOT contain a .env.",
                        "=============================================="});
  Err->Write("  1) keep both -- keep the current .env; the repo's copy (if any) is saved as .env.new\n"
             "  2) overwrite -- keep the current .env; the repo's copy (if any) is discarded\n"
             "  3) replace   -- use the repo's .env only; the current .env is DISCARDED\n");
  enum { keepBoth, overwrite, replace } choice;
  while (true) {
    std::string answer = prompt("Choose 1-3 [1=keep both]: ");
    if (auto err = inputFailure()) return err;
    if (answer.empty() || answer == "1" || answer == "keep" || answer == "keep both" || answer == "keep-both") {
      choice = keepBoth;
      break;
    }
    if (answer == "2" || answer == "overwrite") {
      choice = overwrite;
      break;
    }
    if (answer == "3" || answer == "replace") {
      if (confirmYesDefaultNo("The current .env may not be recoverable from the backup zip. Really discard it?")) {
        choice = replace;
        break;
      }
      continue;
    }
    Err->Write("Please answer 1, 2, or 3.\n");
  }

  uint32_t mode = info->mode & 0777;
  switch (choice) {
    case keepBoth:
      if (repoHas) {
        if (auto err = osutil::Rename(repo, pathutil::Join({tmp, ".env.new"}))) {
          return errf("saving repo .env as .env.new: %w", err);
        }
        this->info("Repo's .env saved as .env.new -- compare and merge manually if needed.");
      }
      return copyFile(current, repo, mode);
    case overwrite:
      // The repository's copy is discarded: remove it rather than write
      // through it, in case it is a link to somewhere outside the tree.
      if (repoHas) {
        if (auto err = osutil::Remove(repo)) return err;
      }
      return copyFile(current, repo, mode);
    case replace:
      if (!repoHas) warn("%s will have no .env after this clone.", dest);
      return {};
  }
  return {};
}

Error SourceModule::preserveDotZun(const std::string& dest, const std::string& tmp) {
  std::string current = pathutil::Join({dest, ".zun"});
  std::string repo = pathutil::Join({tmp, ".zun"});
  if (!dirExists(current)) return {};
  bool repoHas = dirExists(repo);
  printWarnings(*this, {"==================== .zun ====================",
                        strfmt::Sprintf(".zun exists in %s", dest),
                        "It holds this service's own zun configuration: web-server",
                        "snippets (.zun/nginx, .zun/apache) and PHP settings",
                        strfmt::Sprintf("(.zun/%s). A fresh clone replaces the whole tree. The", "php.ini"),
                        "source backup just made ignores .gitignore, so it holds",
                        "the current .zun unless the domain's backup exclude list",
                        "leaves it out; in the tree it stays only if you keep it.",
                        repoHas ? "The cloned repository also contains its own .zun."
                                : "The cloned repository does NOT contain a .zun.",
                        "=============================================="});
  Err->Write("  1) keep   -- keep the current .zun; the repo's copy (if any) is saved as .zun.new\n"
             "  2) delete -- use the repo's .zun only (or none); the current .zun is DISCARDED\n");
  while (true) {
    std::string answer = prompt("Choose 1-2 [1=keep]: ");
    if (auto err = inputFailure()) return err;
    if (answer.empty() || answer == "1" || answer == "keep") break;
    if (answer == "2" || answer == "delete") {
      if (!confirmYesDefaultNo("The current .zun may not be recoverable from the backup zip. Really discard it?")) {
        continue;
      }
      if (!repoHas) {
        warn("%s will have no .zun after this clone -- zun regenerates its scaffolding, but any snippets and PHP "
             "settings in it are gone.",
             dest);
      }
      return {};
    }
    Err->Write("Please answer 1 or 2.\n");
  }
  if (repoHas) {
    if (auto err = osutil::Rename(repo, pathutil::Join({tmp, ".zun.new"}))) {
      return errf("saving repo .zun as .zun.new: %w", err);
    }
    info("Repo's .zun saved as .zun.new -- compare and merge manually if needed.");
  }
  return copyDir(current, repo);
}

Error SourceModule::offerCloneDeploy(const std::string& domain, const std::string& service, const std::string& target) {
  if (service.empty()) return {};
  auto services = Store.LoadServices(domain);
  if (!services || !services->FindService(service)) {
    info("Note: %s is not a registered service yet -- after `zun service add`, run `zun deploy %s --no-pull --force` "
         "to install dependencies and build.",
         target, target);
    return {};
  }
  info("A fresh clone has no installed dependencies or build output (node_modules, go binary, ...).");
  if (confirmYesDefaultNo(strfmt::Sprintf("Deploy %s now (install deps + build + restart)?", target))) {
    return DeployModule(*this).cmdDeploy({target, "--no-pull", "--force"});
  }
  info("Skipped. Run `zun deploy %s --no-pull --force` before starting the service.", target);
  return {};
}

Error SourceModule::sourceClone(const std::string& target, const Words& rest) {
  if (!osutil::Exists("git")) return errf("git is not installed (required for zun source clone)");
  std::string url = rest.empty() ? "" : rest[0];
  if (url.empty()) return errf("git-url is required: zun source clone %s <git-url>", target);
  auto t = domainmodel::ParseTarget(target);
  if (!t) return t.error();
  std::string dest = t->Service.empty() ? Store.DomainDir(t->Domain) : Store.ServiceDir(t->Domain, t->Service);

  // A folder of our own in the shared temporary directory (made, never
  // reused), and the clone one level down so that it gets ordinary folder
  // modes rather than this private one.
  std::string work;
  for (int attempt = 0;; ++attempt) {
    work = pathutil::Join({Cfg.Tmp, "zun-clone-" + nanoStamp()});
    Error err = osutil::Mkdir(work, 0700);
    if (!err) break;
    if (!errors::IsErrno(err, EEXIST) || attempt == 10) return err;
  }
  std::string tree = pathutil::Join({work, "tree"});

  proc::Cmd clone;
  clone.program = "git";
  // "--" ends the options: a URL that starts with "-" stays a URL.
  clone.args = {"clone", "--", url, tree};
  clone.in = proc::Input::Null;
  clone.out = proc::Output::Inherit;
  clone.err = proc::Output::Inherit;
  LineSink warnLine = [this](const std::string& line) { warn("%s", line); };
  auto dropWork = [&](Error err) {
    removeLeftover(work, warnLine);
    return err;
  };
  // The work folder is empty once the tree has left it.
  auto removeWork = [&] {
    if (auto err = osutil::Remove(work)) warn("could not remove %s: %s", work, err);
  };
  if (Error err = proc::Run(clone).err) return dropWork(err);

  if (!pathExists(dest)) {
    if (auto err = osutil::MkdirAll(pathutil::Dir(dest), 0755)) return dropWork(err);
    if (auto err = moveDir(tree, dest, warnLine)) return err;
    removeWork();
  } else {
    // Ignored files (.env, uploads, SQLite data) are exactly what a fresh
    // clone does not bring back, so this archive leaves out only the
    // exclude list.
    auto archive = sourceBackup(target, "disable");
    if (!archive) return dropWork(archive.error());
    if (auto err = preserveDotEnv(dest, tree)) return dropWork(err);
    if (auto err = preserveDotZun(dest, tree)) return dropWork(err);
    // A failed swap leaves the new tree in the work folder.
    if (auto err = replaceDir(tree, dest, warnLine)) {
      if (!pathExists(tree)) removeWork();
      return err;
    }
    removeWork();
  }
  ok("Cloned: %s", target);
  PHPPoolModule(*this).reapplyPHPPoolAccess(t->Domain, t->Service);
  return offerCloneDeploy(t->Domain, t->Service, target);
}

Error SourceModule::cmdSource(const Words& words) {
  if (words.size() < 2) {
    usage();
    return errf("source action and target are required");
  }
  const std::string& action = words[0];
  const std::string& target = words[1];
  Words rest(words.begin() + 2, words.end());
  if (action == "clone") return sourceClone(target, rest);
  if (action == "backup") {
    std::string mode = parseFlags(rest).Get("gitignore", "");
    if (mode != "" && mode != "enable" && mode != "disable") {
      return errf("invalid --gitignore value: %s (expected enable or disable)", mode);
    }
    auto archive = sourceBackup(target, mode);
    if (!archive) return archive.error();
    ok("%s", *archive);
    return {};
  }
  if (action == "pull") {
    if (!osutil::Exists("git")) return errf("git is not installed (required for zun source pull)");
    auto t = domainmodel::ParseTarget(target);
    if (!t) return t.error();
    std::string dir = t->Service.empty() ? Store.DomainDir(t->Domain) : Store.ServiceDir(t->Domain, t->Service);
    if (!pathExists(pathutil::Join({dir, ".git"}))) return errf("not a git repository: %s", dir);
    std::string rollbackTarget = t->Service.empty() ? "" : target;
    if (auto err = gitPull(dir, rollbackTarget, parseFlags(rest).Has("stash"))) return err;
    PHPPoolModule(*this).reapplyPHPPoolAccess(t->Domain, t->Service);
    return {};
  }
  usage();
  return errf("unknown source action: %s", action);
}

}  // namespace zun::cliapp

namespace zun::cliapp::sourcecmd {
Verdict Run(Context& ctx, const Words& words, bool) { return {false, SourceModule(ctx).cmdSource(words)}; }
}  // namespace zun::cliapp::sourcecmd
