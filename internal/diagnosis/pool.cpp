// A php service's own pool as the machine runs it: zun's pool file against
// what zun writes for it, and the pool's workers against the site's files.
#include <algorithm>
#include <cstdint>

#include "engine.h"
#include "platform.h"
#include "domainmodel/names.h"
#include "osutil/osutil.h"
#include "procfs/procfs.h"

namespace zun::diagnosis {
namespace {

struct PoolEntry {
  int line = 0;
  std::string key;
  std::string text;  // "key = value", blanks around both trimmed
};

// The key = value lines of a pool file; sections, comments and blank lines
// are no setting.
std::vector<PoolEntry> poolEntries(std::string_view text) {
  std::vector<PoolEntry> out;
  int n = 0;
  for (const auto& raw : strfmt::Split(std::string(text), "\n")) {
    ++n;
    std::string_view l = strfmt::TrimSpace(raw);
    if (l.empty() || l.front() == ';' || l.front() == '#' || l.front() == '[') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) {
      out.push_back({n, std::string(l), std::string(l)});
      continue;
    }
    std::string key(strfmt::TrimSpace(l.substr(0, eq)));
    out.push_back({n, key, key + " = " + std::string(strfmt::TrimSpace(l.substr(eq + 1)))});
  }
  return out;
}

}  // namespace

std::vector<PoolLineDiff> poolFileDifferences(std::string_view onDisk, std::string_view rendered) {
  auto have = poolEntries(onDisk);
  auto want = poolEntries(rendered);
  std::vector<PoolLineDiff> out;
  std::vector<bool> matched(want.size(), false);
  for (const auto& h : have) {
    // The same key twice: php-fpm keeps the last, so each line is weighed
    // against zun's line of that key.
    auto w = std::find_if(want.begin(), want.end(), [&](const PoolEntry& e) { return e.key == h.key; });
    if (w == want.end()) {
      out.push_back({h.line, h.text, ""});
      continue;
    }
    matched[static_cast<size_t>(w - want.begin())] = true;
    if (w->text != h.text) out.push_back({h.line, h.text, w->text});
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if (!matched[i]) out.push_back({0, "", want[i].text});
  }
  return out;
}

std::vector<PoolLineDiff> hostFileDifferences(std::string_view onDisk, std::string_view written) {
  struct Line {
    int n;
    std::string text;
  };
  auto lines = [](std::string_view text) {
    std::vector<Line> out;
    int n = 0;
    for (const auto& raw : strfmt::Split(std::string(text), "\n")) {
      ++n;
      std::string_view l = strfmt::TrimSpace(raw);
      if (!l.empty()) out.push_back({n, std::string(l)});
    }
    return out;
  };
  auto have = lines(onDisk);
  auto want = lines(written);
  // Host files are small: the longest common run of lines, by table.
  size_t h = have.size(), w = want.size();
  std::vector<std::vector<uint32_t>> common(h + 1, std::vector<uint32_t>(w + 1, 0));
  for (size_t i = h; i-- > 0;) {
    for (size_t j = w; j-- > 0;) {
      common[i][j] = have[i].text == want[j].text ? common[i + 1][j + 1] + 1
                                                  : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<PoolLineDiff> out;
  // Each run of lines between common ones: the file's lines paired in
  // order with zun's, one in place of the other; what is left over was
  // added or taken out.
  std::vector<size_t> gone, added;
  auto flush = [&] {
    size_t pairs = std::min(gone.size(), added.size());
    for (size_t k = 0; k < pairs; ++k) out.push_back({have[gone[k]].n, have[gone[k]].text, want[added[k]].text});
    for (size_t k = pairs; k < gone.size(); ++k) out.push_back({have[gone[k]].n, have[gone[k]].text, ""});
    for (size_t k = pairs; k < added.size(); ++k) out.push_back({0, "", want[added[k]].text});
    gone.clear();
    added.clear();
  };
  size_t i = 0, j = 0;
  while (i < h || j < w) {
    if (i < h && j < w && have[i].text == want[j].text) {
      flush();
      ++i, ++j;
    } else if (j == w || (i < h && common[i + 1][j] >= common[i][j + 1])) {
      gone.push_back(i++);
    } else {
      added.push_back(j++);
    }
  }
  flush();
  return out;
}

std::optional<PoolLineDiff> poolListensElsewhere(std::string_view onDisk, const std::string& socket) {
  // php-fpm keeps the last listen line of a pool.
  std::optional<PoolLineDiff> found;
  for (const auto& e : poolEntries(onDisk)) {
    if (e.key == "listen") found = PoolLineDiff{e.line, e.text, "listen = " + socket};
  }
  if (found && found->have == found->want) return std::nullopt;
  return found;
}

std::string describePoolDiff(const PoolLineDiff& diff) {
  if (diff.line == 0) return strfmt::Sprintf("it lacks \"%s\", which zun writes", diff.want);
  if (diff.want.empty()) return strfmt::Sprintf("line %d adds \"%s\", which zun does not write", diff.line, diff.have);
  return strfmt::Sprintf("line %d reads \"%s\" where zun writes \"%s\"", diff.line, diff.have, diff.want);
}

void Engine::diagPoolEdited(diagnosis& d, const std::string& domain, const domainmodel::Service& svc) {
  if (!svc.UsesPerServicePHPFPM() || !d.change.empty()) return;
  const phpfpm::Version* version = nullptr;
  for (const auto& v : detectedVersions()) {
    if (v.Number == svc.PHPVersion) version = &v;
  }
  if (!version) return;
  auto state = readPHPSettingsState(domain, svc, *version);
  if (!state.Drifted() || state.Rendered.empty()) return;
  std::string file = phpfpm::PoolFilePath(*version, domain, svc.Name);
  auto text = osutil::ReadRegularFile(file, 1 << 20);
  if (!text) return;
  // Only a file zun may write again: another's is refused by the reload.
  auto account = phpfpm::CurrentUnixUser();
  if (!account || phpfpm::CheckPoolOwner(file, *text, "replace", phpfpm::WorkspaceOf(Cfg.ZunHome),
                                         phpfpm::PoolName(domain, svc.Name),
                                         phpfpm::SocketPath(*version, domain, svc.Name), account->user)) {
    return;
  }
  auto diffs = poolFileDifferences(*text, state.Rendered);
  if (diffs.empty()) return;
  std::vector<std::string> said;
  for (const auto& diff : diffs) said.push_back(describePoolDiff(diff));
  d.addEvidence("pool file " + file, said);
  if (said.size() > 3) {
    said.resize(3);
    said.push_back(strfmt::Sprintf("%d more (see evidence)", static_cast<int64_t>(diffs.size() - 3)));
  }
  std::string fix = strfmt::Sprintf("zun service reload %s   # writes its pool file as zun writes it and reloads php-fpm",
                                    d.target);
  // A php failure the client meets, behind the web server, that neither
  // the app's own code nor a line of this file already explains: the
  // file's edits are its cause, and what was seen of it their cascade. A
  // socket file gone under the master is a fact of its own, unless the
  // file moved the pool's listen elsewhere.
  // The running master serves what the file says only while it runs.
  if (d.failed && d.path && d.path->failed() && !causeInAppCode(d) && phpfpm::IsRunning(*version)) {
    auto root = d.rankedCauses().front();
    static const char* const phpSide[] = {"script", "proc", "perm", kClientKind};
    bool behind = std::any_of(std::begin(phpSide), std::end(phpSide), [&](const char* k) { return root->kind == k; });
    bool socketGone = phpfpm::PoolSocketOrphaned(*version, domain, svc.Name) &&
                      !poolListensElsewhere(*text, phpfpm::SocketPath(*version, domain, svc.Name));
    if (behind && root->text.find(file) == std::string::npos && !socketGone) {
      auto c = std::make_shared<diagCause>();
      c->kind = "pool-edited";
      c->text = strfmt::Sprintf("zun's pool file %s was edited: %s", file, strfmt::Join(said, "; "));
      c->conf = confHigh;
      c->seq = 0;  // ahead of every cause the checks found
      if (root->kind != kClientKind) c->details.push_back(root->text);
      c->addFixes({fix});
      d.causes.insert(d.causes.begin(), std::move(c));
      return;
    }
  }
  // .zun settings not applied are warned of by the settings row already;
  // health has its own line for a drifted pool.
  if (state.Configured() || d.quick) return;
  d.warn("php pool", strfmt::Sprintf("%s differs from what zun writes (%s) -- run: zun service reload %s", file,
                                     strfmt::Join(said, "; "), d.target));
}

bool Engine::diagPoolReach(diagnosis& d, const std::string& domain, const domainmodel::Service& svc,
                           const std::string& docroot) {
  if (!kUnixPermissions || !svc.UsesPerServicePHPFPM()) return false;
  // The account the running pool's workers took from the pool file their
  // master loaded: what opens the site's scripts.
  auto pids = phpfpm::PoolWorkerPIDs(domain, svc.Name);
  if (pids.empty()) return false;
  auto ids = procfs::ReadIDs(pids.front());
  if (!ids) return false;
  WorkerAccount who{ids->uid, ids->gid, ids->groups};
  std::string target = d.rootIndex.empty() ? docroot : d.rootIndex;
  unsigned want = d.rootIndex.empty() ? 1 : 4;
  auto refused = firstRefusal(target, who, want, readFileAccess);
  if (!refused) return false;
  std::string account = accountLabel(who.uid);
  std::string pool = phpfpm::PoolName(domain, svc.Name);
  bool file = *refused == target && want == 4;
  std::string detail = strfmt::Sprintf("pool %s's workers as %s cannot %s %s", pool, account, file ? "read" : "enter",
                                       *refused);
  auto me = ownUID();
  if (me && who.uid != *me) {
    // zun's pools run as the operator's account: another is a hand edit,
    // which the pool file written again undoes.
    d.fail("files", detail, "perm", confHigh,
           strfmt::Sprintf("php-fpm runs pool %s as %s, not as %s as zun writes it, and %s cannot %s %s", pool,
                           account, accountLabel(*me), account, file ? "read" : "enter", *refused),
           {strfmt::Sprintf("zun service reload %s   # writes its pool file again: the pool runs as %s", d.target,
                            accountLabel(*me))});
    return true;
  }
  std::vector<std::string> fixes;
  if (auto access = readFileAccess(*refused)) {
    fixes = accessFixes(d.dir, d.target, *access, who, file ? 4 : 1, *refused, account);
  }
  d.fail("files", detail, "perm", confHigh,
         strfmt::Sprintf("the php-fpm pool's workers (%s) cannot reach the site's script %s", account, target), fixes);
  return true;
}

}  // namespace zun::diagnosis
