// What keeps a service from answering while every record says it runs: its
// process stopped by a signal, log files pm2 may no longer open, a mount
// laid over the document root. Each is read from the machine's own state
// (the process table, pm2's own log, the mount table), never guessed from
// the answer a client met. Also the client's evidence, worded as zun words
// its probes, and whose hang a request through the web server meets.
#include <algorithm>
#include <cstdio>

#include "engine.h"
#include "osutil/file.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "pm2/pm2.h"
#include "procfs/procfs.h"

namespace zun::diagnosis {

// The letter is the state field of the process's stat entry. The empty text for any other state is
// what callers test to mean "not halted".
std::string haltedStateText(char state) {
  switch (state) {
    case 'T':
      return "stopped by a signal (state T)";
    case 't':
      return "stopped by a tracer (state t)";
    case 'Z':
      return "a zombie, exited but not reaped (state Z)";
    default:
      return "";
  }
}

// A pid that is zero, negative or unreadable gives nullopt. The process itself counts when
// stopped, traced or a zombie.
std::optional<HaltedProcess> haltedInTree(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto own = procfs::ReadStat(pid);
  if (!own) return std::nullopt;
  if (!haltedStateText(own->state).empty()) return HaltedProcess{own->pid, own->comm, own->state};
  // A process it started (npm's child, a worker) stopped holds its
  // requests as well; a zombie child is the parent's to reap, no halt.
  for (auto child : procfs::Tree(pid)) {
    // The tree may list the root pid, which was already checked above.
    if (child == pid) continue;
    auto st = procfs::ReadStat(child);
    if (st && (st->state == 'T' || st->state == 't')) return HaltedProcess{st->pid, st->comm, st->state};
  }
  return std::nullopt;
}

// Gives the last line, in order, whose quoted path is one of paths. For "... EACCES: permission
// denied, open '/l/out.log'" with /l/out.log listed, the result is path /l/out.log, kind EACCES,
// and the line from the marker through the closing quote.
std::optional<PM2LogRefusal> pm2LogRefusal(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& paths) {
  std::optional<PM2LogRefusal> found;
  for (const auto& line : lines) {
    for (auto [marker, kind] : {std::pair{"EACCES: permission denied, open '", "EACCES"},
                                std::pair{"ENOENT: no such file or directory, open '", "ENOENT"}}) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      size_t from = at + std::string_view(marker).size();
      size_t close = line.find('\'', from);
      if (close == std::string::npos) continue;
      std::string path = line.substr(from, close - from);
      // A refusal about a file not in paths, such as another app's log, is ignored.
      if (path.empty() || std::find(paths.begin(), paths.end(), path) == paths.end()) continue;
      // The latest says what pm2 met last.
      found = PM2LogRefusal{path, kind, line.substr(at, close + 1 - at)};
    }
  }
  return found;
}

// Only mounts strictly below within, at path or one of its ancestors, count. within itself is
// excluded by the trailing slash.
std::optional<procfs::Mount> mountOver(const std::vector<procfs::Mount>& mounts, const std::string& path,
                                       const std::string& within) {
  std::optional<procfs::Mount> found;
  for (const auto& m : mounts) {
    if (m.point.empty() || !m.point.starts_with(within + "/")) continue;
    if (path != m.point && !path.starts_with(m.point + "/")) continue;
    // The lowest folder's last mount is the one a lookup meets.
    if (!found || m.point.size() >= found->point.size()) found = m;
  }
  return found;
}

std::optional<procfs::Mount> mountHolding(const std::vector<procfs::Mount>& mounts, const std::string& path) {
  std::optional<procfs::Mount> found;
  for (const auto& m : mounts) {
    if (m.point.empty()) continue;
    // The root needs its own test, because "/" plus "/" would match nothing.
    bool over = m.point == "/" ? path.starts_with("/") : (path == m.point || path.starts_with(m.point + "/"));
    if (!over) continue;
    // The longest point wins, and on a tie the later entry wins, as a stacked mount comes later in
    // the table.
    if (!found || m.point.size() >= found->point.size()) found = m;
  }
  return found;
}

// The mount holding folder is reported when its point is the folder itself. A mount from an
// ancestor point is reported only when more than one mount sits on that point. The root mount is
// never reported.
std::optional<procfs::Mount> mountOverFolder(const std::vector<procfs::Mount>& mounts, const std::string& folder) {
  auto m = mountHolding(mounts, folder);
  if (!m || m->point == "/") return std::nullopt;
  if (m->point == folder) return m;
  auto onPoint = [&](const procfs::Mount& o) { return o.point == m->point; };
  if (std::count_if(mounts.begin(), mounts.end(), onPoint) > 1) return m;
  return std::nullopt;
}

// Only the per-mount options are checked here. mountedReadOnly also reads the file system's
// options.
bool mountedNoexec(const procfs::Mount& m) {
  for (const auto& o : strfmt::Split(m.options, ",")) {
    if (o == "noexec") return true;
  }
  return false;
}

// True when either the mount itself or its file system is read-only.
bool mountedReadOnly(const procfs::Mount& m) {
  for (const auto* options : {&m.options, &m.superOptions}) {
    for (const auto& o : strfmt::Split(*options, ",")) {
      if (o == "ro") return true;
    }
  }
  return false;
}

std::string readWriteRemount(const procfs::Mount& m) {
  bool fileSystemRO = false;
  for (const auto& o : strfmt::Split(m.superOptions, ",")) {
    if (o == "ro") fileSystemRO = true;
  }
  // A read-only file system needs a plain rw remount. Otherwise only the mount is read-only, such
  // as a bind, and needs remount,bind,rw. The point is shell-quoted.
  return strfmt::Sprintf("sudo mount -o %s %s", fileSystemRO ? "remount,rw" : "remount,bind,rw",
                         strfmt::ShellWord(m.point));
}

std::optional<procfs::Mount> noexecMountOf(const std::string& path) {
  // Links are resolved so that the mount found is the one where the file really lives. A failure
  // of either read gives nullopt.
  auto real = osutil::RealPath(path);
  auto mounts = procfs::Mounts();
  if (!real || !mounts) return std::nullopt;
  auto m = mountHolding(*mounts, *real);
  if (!m || !mountedNoexec(*m)) return std::nullopt;
  return m;
}

std::string mountHidesText(const procfs::Mount& m) {
  return strfmt::Sprintf("%s is a mount point (%s from %s) that hides the deployed files beneath it", m.point,
                         m.fstype, m.source);
}

namespace {

// fstab's octal escapes (\040 for a space, \011 a tab, \134 a backslash).
std::string fstabField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash counts as an escape only with three octal digits after it. For "\040", 0*64 +
    // 4*8 + 0 = 32, a space. A backslash not followed by octal digits is copied as is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::vector<FstabEntry> parseFstab(std::string_view text) {
  std::vector<FstabEntry> out;
  // Every line is counted, blanks and comments included, so number matches the line in the file.
  int number = 0;
  for (const auto& raw : strfmt::Split(text, "\n")) {
    ++number;
    std::string_view line = strfmt::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> fields;
    // Fields are split on runs of spaces and tabs, and empty pieces are skipped.
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find_first_of(" \t", at);
      if (end == std::string_view::npos) end = line.size();
      if (end > at) fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() < 2) continue;
    std::string point = fstabField(fields[1]);
    // swap and the like are no folders.
    if (!point.starts_with('/')) continue;
    // The point is cleaned so that trailing slashes still match mount points.
    out.push_back({number, fstabField(fields[0]), pathutil::Clean(point)});
  }
  return out;
}

// Walks from path up through its parents while they stay strictly below within. A mounted folder
// ends the walk with nothing. The first folder that is listed in fstab but not mounted is
// returned. The file is read up to 1 MiB.
std::optional<FstabEntry> unmountedFstabPoint(const std::string& path, const std::string& within) {
  auto text = osutil::ReadRegularFile("/etc/fstab", 1 << 20);
  if (!text) return std::nullopt;
  auto entries = parseFstab(*text);
  if (entries.empty()) return std::nullopt;
  auto mounts = procfs::Mounts();
  if (!mounts) return std::nullopt;
  std::string stop = pathutil::Clean(within);
  // For path /h/a/public and within /h, this checks /h/a/public, then /h/a, and stops before /h.
  for (std::string at = pathutil::Clean(path); at.starts_with(stop + "/"); at = pathutil::Dir(at)) {
    // fstab may name the folder by its real path, the mounts always do.
    std::string real = at;
    if (auto r = osutil::RealPath(at)) real = *r;
    auto named = [&](const std::string& point) { return point == at || point == real; };
    bool mounted = std::any_of(mounts->begin(), mounts->end(), [&](const procfs::Mount& m) { return named(m.point); });
    if (mounted) return std::nullopt;
    for (const auto& e : entries) {
      if (named(e.point)) return e;
    }
  }
  return std::nullopt;
}

std::string unmountedText(const FstabEntry& e, const std::string& shown) {
  return strfmt::Sprintf("%s is listed in /etc/fstab (line %d: %s) but nothing is mounted there, so %s is the empty "
                         "folder beneath it",
                         e.point, e.line, e.source, shown);
}

std::string clientEvidence(const ClientPath& p, const ClientStep& s, bool connects) {
  // An address without a colon is shown as the dial string. Otherwise the port of p is appended.
  std::string shown = s.addr.find(':') == std::string::npos ? s.dial : s.addr + ":" + std::to_string(p.port);
  std::string what = s.failure.empty() ? connErrShort(s.err) : s.failure;
  // A timeout is worded by the stage it hit. The durations are fixed text here.
  if (isTimeout(s.err)) {
    what = connects ? "the connection was accepted, but no answer came within 5s"
                    : "no connection within 1.5s";
  }
  return strfmt::Sprintf("GET %s at %s: %s", p.url, shown, what);
}

// True when the folder nginx refused now holds an index file, so the logged complaint no longer
// holds. A directory named index.html does not count.
bool indexComplaintMended(const std::string& line) {
  // nginx: directory index of "/srv/site/public/" is forbidden.
  const std::string_view marker = "directory index of \"";
  size_t at = line.find(marker);
  if (at == std::string::npos) return false;
  size_t from = at + marker.size();
  size_t close = line.find('"', from);
  // The closing quote must be followed by the forbidden phrase, or the line is not this complaint.
  if (close == std::string::npos || !std::string_view(line).substr(close).starts_with("\" is forbidden")) return false;
  std::string folder = line.substr(from, close - from);
  if (!folder.starts_with("/")) return false;
  for (const char* index : {"index.html", "index.htm", "index.php"}) {
    if (auto info = osutil::Stat(pathutil::Join({folder, index})); info && !info->isDir) return true;
  }
  return false;
}

bool missingIncludeMended(const std::string& line) {
  // PHP: require(/srv/site/lib/x.php): Failed to open stream: No such file
  // or directory.
  const std::string_view marker = "): Failed to open stream: No such file or directory";
  size_t at = line.find(marker);
  if (at == std::string::npos) return false;
  // The last '(' before the marker opens the file name, and the text before it must end in one of
  // the include calls.
  size_t open = line.rfind('(', at);
  if (open == std::string::npos) return false;
  std::string_view call = std::string_view(line).substr(0, open);
  bool include = false;
  for (std::string_view name : {"require", "require_once", "include", "include_once"}) {
    if (call.ends_with(name)) include = true;
  }
  std::string file = line.substr(open + 1, at - open - 1);
  // Only an absolute path that now exists as a non-directory counts as mended.
  if (!include || !file.starts_with('/')) return false;
  auto info = osutil::Stat(file);
  return info && !info->isDir;
}

// Returns false and records nothing when no process in the tree is halted. A zombie gets its own
// wording, and every halted case gets the restart fix.
bool Engine::diagHaltedProcess(diagnosis& d, int64_t pid, const std::string& detail) {
  auto halted = haltedInTree(pid);
  if (!halted) return false;
  std::string state = haltedStateText(halted->state);
  std::string who = strfmt::Sprintf("(pid %d)", halted->pid);
  // It still holds its port: the kernel takes connections for it that
  // nothing reads.
  d.fail("process", strfmt::Sprintf("%s, but its process %s is %s", detail, who, state), "proc", confHigh,
         halted->state == 'Z'
             ? strfmt::Sprintf("the app's process %s has exited but is not reaped (a zombie): nothing answers "
                               "its requests",
                               who)
             : strfmt::Sprintf("the app's process %s is %s: it holds its port but runs no code, so no request is "
                               "answered",
                               who, state),
         {"zun service restart " + d.target});
  return true;
}

bool Engine::diagPoolStopped(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                             const phpfpm::Version& v) {
  // Only a stopped or traced process counts. A zombie here does not.
  auto stoppedState = [](int64_t pid) -> char {
    auto st = procfs::ReadStat(pid);
    return st && (st->state == 'T' || st->state == 't') ? st->state : 0;
  };
  std::vector<int64_t> workers;
  char state = 0;
  for (int pid : phpfpm::PoolWorkerPIDs(domain, svc.Name)) {
    char s = stoppedState(pid);
    // One worker that runs still takes the pool's requests.
    if (!s) return false;
    workers.push_back(pid);
    state = s;
  }
  int64_t master = 0;
  if (auto text = osutil::ReadRegularFile(phpfpm::masterPIDFile(v), 64)) {
    std::string_view digits = strfmt::TrimSpace(*text);
    // Only 1 to 9 digits are accepted, so stoll cannot overflow. Anything else leaves master at 0.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos && digits.size() < 10) {
      master = std::stoll(std::string(digits));
    }
  }
  char masterState = master > 0 ? stoppedState(master) : 0;
  // A master that is running is left out, as if it had no pid file.
  if (!masterState) master = 0;
  // Without workers, the master starts them: only a stopped one holds the
  // pool back.
  if (workers.empty() && !master) return false;
  // The state shown is the last worker's, or the master's when there are no workers.
  if (!state) state = masterState;
  std::string stopped = state == 'T' ? "stopped (state T: a signal stopped them)"
                                     : "stopped (state t: a tracer holds them)";
  auto list = [](const std::vector<int64_t>& pids) {
    std::vector<std::string> words;
    for (auto pid : pids) words.push_back(std::to_string(pid));
    return words;
  };
  std::vector<std::string> named;
  if (master) named.push_back(strfmt::Sprintf("php-fpm %s's master (pid %d)", v.Number, master));
  if (!workers.empty()) {
    // For example, one worker reads "this pool's worker (pid 12)", and two read "workers (pids 12,
    // 13)".
    named.push_back(strfmt::Sprintf("this pool's %s (%s %s)", workers.size() == 1 ? "worker" : "workers",
                                    workers.size() == 1 ? "pid" : "pids", strfmt::Join(list(workers), ", ")));
  }
  // The operator continues their own processes; root's take sudo.
  auto uid = ownUID();
  std::vector<int64_t> roots, own;
  if (master) roots.push_back(master);
  for (auto pid : workers) {
    auto ids = procfs::ReadIDs(pid);
    (uid && ids && ids->uid == *uid ? own : roots).push_back(pid);
  }
  std::vector<std::string> fixes;
  if (!roots.empty()) fixes.push_back("sudo kill -CONT " + strfmt::Join(list(roots), " "));
  if (!own.empty()) fixes.push_back("kill -CONT " + strfmt::Join(list(own), " "));
  std::vector<int64_t> all = workers;
  // The master is listed first.
  if (master) all.insert(all.begin(), master);
  d.fail("process",
         strfmt::Sprintf("php-fpm %s dedicated pool %s: pids %s", v.Number, stopped, strfmt::Join(list(all), " ")),
         "proc", confHigh,
         strfmt::Sprintf("%s %s %s: the pool's socket takes connections, but no process reads them",
                         strfmt::Join(named, " and "), named.size() == 1 && workers.size() <= 1 ? "is" : "are",
                         stopped),
         fixes);
  return true;
}

// Reads the last 200 lines of pm2.log in pm2's home. Any read that fails gives false, so missing
// data never produces a diagnosis.
bool Engine::diagPM2LogsRefused(diagnosis& d, const std::vector<std::string>& logPaths, const std::string& detail) {
  auto home = pm2::Home();
  if (!home) return false;
  auto lines = tailFile(pathutil::Join({*home, "pm2.log"}), 200);
  if (!lines) return false;
  auto refusal = pm2LogRefusal(*lines, logPaths);
  if (!refusal) return false;
  auto me = osutil::CurrentUser();
  auto uid = ownUID();
  if (!me || !uid) return false;
  if (refusal->kind == "ENOENT") {
    // pm2 makes the files, not the folder they are in.
    std::string folder = pathutil::Dir(refusal->path);
    // When the folder exists, the ENOENT is not reported.
    if (dirExists(folder)) return false;
    d.addEvidence("pm2 log", {refusal->line});
    d.fail("process", detail + " -- pm2 cannot open the app's log file", "proc", confHigh,
           strfmt::Sprintf("pm2 cannot start the app: the folder of its log file %s is missing (%s)", refusal->path,
                           refusal->line),
           {"mkdir -p " + strfmt::ShellWord(folder), "zun service restart " + d.target});
    return true;
  }
  // As the files are now: those the operator's pm2 may not write.
  std::vector<std::string> refused, shown, links;
  bool othersOwn = false;
  auto ids = procfs::ReadIDs(ownPID());
  for (const auto& path : logPaths) {
    auto access = readFileAccess(path);
    // Files whose access cannot be read are skipped.
    if (!access) continue;
    // The group list is this process's own. When its IDs cannot be read, gid 0 and no groups are
    // used.
    WorkerAccount self{*uid, ids ? ids->gid : 0, ids ? ids->groups : std::vector<uint32_t>{}};
    if (accountMay(*access, self, 2)) continue;
    refused.push_back(path);
    // chown and chmod would change the link's target, not the log.
    if (auto link = osutil::Lstat(path); link && link->isSymlink) {
      auto real = osutil::RealPath(path);
      links.push_back(strfmt::Sprintf("%s (to %s)", path, real ? *real : std::string("?")));
    }
    if (access->uid != *uid) othersOwn = true;
    char mode[8];
    // Only the permission and special bits are shown, as four octal digits, so 0100644 prints as
    // "0644".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(access->mode & 07777));
    shown.push_back(strfmt::Sprintf("%s (owner %s, mode %s)", path, accountLabel(access->uid), mode));
  }
  // Mended since pm2 wrote its line: not today's cause.
  if (refused.empty()) return false;
  std::vector<std::string> words;
  for (const auto& p : refused) words.push_back(strfmt::ShellWord(p));
  std::string files = strfmt::Join(words, " ");
  d.addEvidence("pm2 log", {refusal->line});
  d.fail("process", detail + " -- pm2 may not open the app's log files", "proc", confHigh,
         strfmt::Sprintf("pm2 cannot start the app: it may not open %s %s (%s)",
                         refused.size() == 1 ? "its log file" : "its log files", strfmt::Join(shown, ", "),
                         refusal->line),
         {!links.empty() ? strfmt::Sprintf("put files of your own in place of the links %s: no chown or chmod is "
                                           "given, as it would change their targets",
                                           strfmt::Join(links, ", "))
          : othersOwn     ? strfmt::Sprintf("sudo chown %s %s   # gives the app's log files back to you", me->name, files)
                          : strfmt::Sprintf("chmod u+rw %s", files),
          "zun service restart " + d.target});
  return true;
}

bool Engine::diagDocrootMounted(diagnosis& d, const std::string& docroot) {
  // A site that answers is served from whatever is mounted there.
  if (d.siteAnswered) return false;
  auto mounts = procfs::Mounts();
  if (!mounts) return false;
  // The mount must lie below zun's home, compared by real path. Without that path, nothing is
  // reported.
  auto home = osutil::RealPath(Cfg.ZunHome);
  if (!home) return false;
  auto over = mountOver(*mounts, docroot, *home);
  if (!over) return false;
  d.fail("files", strfmt::Sprintf("%s is a mount point (%s from %s)", over->point, over->fstype, over->source),
         "mount", confHigh, mountHidesText(*over), {"sudo umount " + strfmt::ShellWord(over->point)});
  return true;
}

void Engine::diagHostTimeout(diagnosis& d, const std::string& p, const domainmodel::Service& svc) {
  // Process services and PHP templates sit behind the web server.
  bool behind = diagProcessType(svc.Type) || domainmodel::TemplateRequiresPHP(svc.Type);
  // The web server answers a name no site serves: it is the app behind it
  // that the request waits for.
  if (behind) {
    // An answer for a name no site serves shows that the web server itself still answers.
    auto other = httpProbe("127.0.0.1:80", kUnservedName, false);
    if (other) {
      auto known = d.causeByKind("proc");
      // A PHP service with a version is reloaded. Others are restarted.
      std::string restart = domainmodel::TemplateRequiresPHP(svc.Type) && !svc.PHPVersion.empty()
                                ? "zun service reload " + d.target
                                : "zun service restart " + d.target;
      d.fail("http-host", p + "no response (the web server answers, and waits for the app behind it)", "proc",
             confMed, known ? known->text : "the app behind the web server never answers (the web server waits for it)",
             known || (svc.PHPVersion.empty() && domainmodel::TemplateRequiresPHP(svc.Type))
                 ? std::vector<std::string>{}
                 : std::vector<std::string>{restart});
      return;
    }
  }
  // apache's own log says when every worker is taken: the setting that
  // bounds them is named where it is set.
  auto provider = Provider();
  std::string busy;
  // Only apache's error log is read for exhausted workers.
  if (provider && provider->Name == "apache") busy = apacheWorkersExhausted(serverErrorLogEnd(*provider, d.mayAsk));
  if (!busy.empty()) {
    std::string said = "server reached MaxRequestWorkers setting";
    // The log's own words from the marker on are shown when present.
    if (size_t at = busy.find(said); at != std::string::npos) said = busy.substr(at);
    std::string text = strfmt::Sprintf("every worker of apache is busy, so new clients wait (%s)", said);
    std::vector<std::string> fixes;
    if (auto at = apacheSettingFor(*provider, d, "MaxRequestWorkers")) {
      std::string file = osutil::RealPath(at->file).value_or(at->file);
      text += strfmt::Sprintf(": \"%s\" at %s:%d", at->text, file, at->line);
      // The text carries a %d for the line, so any % in the setting is doubled to stay literal.
      fixes = {editFix(file, at->line,
                       "line %d: raise \"" + strfmt::ReplaceAll(at->text, "%", "%%") +
                           "\" (Debian's mpm_event.conf sets 150), with ServerLimit and ThreadsPerChild, which "
                           "bound it"),
               "sudo service apache2 restart"};
    }
    d.fail("http-host", p + "no response (every apache worker busy)", "server", confHigh, text, fixes);
    return;
  }
  // The fallback when neither the app behind nor busy apache workers account for the hang.
  d.fail("http-host", p + "no response (web server hung?)", "server", confMed, kWebServerHangs, {"zun host reload"});
}

}  // namespace zun::diagnosis
