// The diagnosis record: rows as the checks run, causes merged by kind, and
// the verdict (root cause, cascade, evidence, fixes, notes) at the end.
#include <algorithm>

#include "engine.h"
#include "domainmodel/names.h"

namespace zun::diagnosis {

// True as soon as any file holds at least one line; with no files, or only empty ones, it is
// false.
bool phpSettingsState::Configured() const {
  for (const auto& f : Files) {
    if (!f.Lines.empty()) return true;
  }
  return false;
}

// Drift is claimed only from a clean read: an error, or a pool that was never read, never counts
// as drift.
bool phpSettingsState::Drifted() const { return !Err && PoolRead && !UpToDate; }

bool diagProcessType(const std::string& type) {
  return domainmodel::TemplateRequiresNode(type) || domainmodel::TemplateRequiresGo(type) ||
         domainmodel::TemplateRequiresPython(type);
}

// Tabs become spaces before control characters are escaped, so a tab reads as a gap rather than an
// escape. addFixes also compares a fix with this form to spot control characters.
std::string diagSafe(std::string_view text) {
  std::string plain(text);
  std::replace(plain.begin(), plain.end(), '\t', ' ');
  return strfmt::EscapeControls(plain);
}

// Scans from the end, so a label written more than once yields its latest row; nullptr when no row
// has that label.
const diagnosis::Row* diagnosis::lastRow(const std::string& label) const {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->label == label) return &*it;
  }
  return nullptr;
}

// The row is stored before it is printed. Any status other than pass, warn or fail prints as
// [SKIP]. The label is padded to 9 columns, and only the detail is escaped.
void diagnosis::line(const std::string& status, const std::string& label, const std::string& detail) {
  rows.push_back({status, label, detail});
  std::string tagText;
  const char* code;
  if (status == "pass") {
    tagText = "[PASS]";
    code = color::Green;
  } else if (status == "warn") {
    tagText = "[WARN]";
    code = color::Yellow;
  } else if (status == "fail") {
    tagText = "[FAIL]";
    code = color::Red;
  } else {
    tagText = "[SKIP]";
    code = color::Dim;
  }
  out->Write(strfmt::Sprintf("%s %-9s %s\n", strfmt::Colorize(useColor, code, tagText), label, diagSafe(detail)));
}

void diagnosis::warn(const std::string& label, const std::string& detail) {
  line("warn", label, detail);
  ++warnCount;
}

// The cause's detail is "label: detail", so a later merge under the same kind can list this row in
// the cascade.
void diagnosis::fail(const std::string& label, const std::string& detail, const std::string& kind,
                     diagConfidence conf, const std::string& cause, const std::vector<std::string>& fixes) {
  line("fail", label, detail);
  failed = true;
  ++failCount;
  addCauseDetail(kind, cause, conf, label + ": " + detail, fixes);
}

void diagnosis::addCause(const std::string& kind, const std::string& text, diagConfidence conf,
                         const std::vector<std::string>& fixes) {
  addCauseDetail(kind, text, conf, "", fixes);
}

// Causes merge by kind. An existing cause takes the new text only for a strictly higher
// confidence, so ties keep the first text. Every non-empty detail is appended either way. Example:
// kind k added at low then high confidence leaves the second text, textDetail set to the second
// detail, and both details kept.
void diagnosis::addCauseDetail(const std::string& kind, const std::string& text, diagConfidence conf,
                               const std::string& detail, const std::vector<std::string>& fixes) {
  if (auto c = causeByKind(kind)) {
    if (c->conf < conf) {
      c->conf = conf;
      c->text = text;
      c->textDetail = detail;
    }
    if (!detail.empty()) c->details.push_back(detail);
    c->addFixes(fixes);
    return;
  }
  // seq counts up across all new causes, giving rankedCauses its tie-break by order found.
  auto c = std::make_shared<diagCause>();
  c->kind = kind;
  c->text = text;
  c->conf = conf;
  c->seq = ++seq;
  c->textDetail = detail;
  if (!detail.empty()) c->details.push_back(detail);
  c->addFixes(fixes);
  causes.push_back(std::move(c));
}

// Returns the shared cause itself, so addCauseDetail changes it in place.
std::shared_ptr<diagCause> diagnosis::causeByKind(const std::string& kind) const {
  for (const auto& c : causes) {
    if (c->kind == kind) return c;
  }
  return nullptr;
}

// Duplicate notes are dropped; the first occurrence keeps its place.
void diagnosis::note(const std::string& text) {
  if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(text);
}

// Each line is trimmed and blank ones are dropped. whole marks lines that renderEvidence must not
// cut.
void diagnosis::addEvidence(const std::string& source, const std::vector<std::string>& lines, bool whole) {
  for (const auto& l : lines) {
    std::string_view t = strfmt::TrimSpace(l);
    if (!t.empty()) evidence.push_back({source, std::string(t), whole});
  }
}

std::vector<std::shared_ptr<diagCause>> diagnosis::rankedCauses() const {
  auto ranked = causes;
  // What clients meet is the symptom every cause explains: it is the root
  // only when nothing else was found.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    bool ac = a->kind == kClientKind, bc = b->kind == kClientKind;
    // When exactly one of the pair is the client kind, a comes first only if b is that one.
    if (ac != bc) return bc;
    if (a->conf != b->conf) return a->conf > b->conf;
    return a->seq < b->seq;
  });
  return ranked;
}

void diagCause::addFixes(const std::vector<std::string>& more) {
  for (const auto& given : more) {
    // A fix is shown with its control characters escaped: pasted, that
    // form names another file. None such is printed as a command.
    std::string f = given;
    // Every fix holding a control character becomes the same placeholder, so the duplicate check
    // below lets it appear once per cause.
    if (diagSafe(f) != f) {
      f = "(no command is printed for this cause: a name it would act on holds a control character, which a pasted "
          "command would not name as it is)";
    }
    if (f.empty() || std::find(fixes.begin(), fixes.end(), f) != fixes.end()) continue;
    fixes.push_back(f);
  }
}

// Lists the details except the first one equal to textDetail, which the root text already stands
// for; empty details are skipped. Example: details A, B, A with textDetail A gives B, A.
std::vector<std::string> diagCause::cascade() const {
  std::vector<std::string> out;
  bool skipped = false;
  for (const auto& d : details) {
    if (d.empty()) continue;
    if (!skipped && d == textDetail) {
      skipped = true;
      continue;
    }
    out.push_back(d);
  }
  return out;
}

void diagSection(osutil::Writer* w, const std::string& title) {
  w->Write("\n" + title + "\n" + std::string(48, '-') + "\n");
}

// An empty list prints nothing and returns the same step, so skipped groups leave no gap in the
// numbering.
int printFixGroup(osutil::Writer* w, int step, const std::string& title, const std::vector<std::string>& fixes) {
  if (fixes.empty()) return step;
  w->Write(strfmt::Sprintf("%d. %s\n", step, diagSafe(title)));
  for (const auto& f : fixes) w->Write(strfmt::Sprintf("     %s\n", diagSafe(f)));
  return step + 1;
}

// Builds the key that folds repeated log lines together. Reading starts at a '[' found within the
// first 41 characters, digits are dropped, and the key is capped at 80 characters. Example: "pid
// 311 [error] worker 7 died" gives "[error] worker  died".
std::string evidenceCore(std::string_view line) {
  size_t start = 0;
  size_t bracket = line.find('[');
  if (bracket != std::string_view::npos && bracket <= 40) start = bracket;
  std::string key;
  for (char ch : line.substr(start)) {
    if (ch >= '0' && ch <= '9') continue;
    key.push_back(ch);
    if (key.size() == 80) break;
  }
  return key;
}

std::string truncateLine(const std::string& line) {
  // A cut line is exactly diagEvidenceWidth long: width-3 characters plus "...".
  if (line.size() <= diagEvidenceWidth) return line;
  return line.substr(0, diagEvidenceWidth - 3) + "...";
}

// Sources and entries keep first-seen order. An entry keeps the text and whole flag of its first
// line and counts the later lines with the same key.
std::vector<std::string> renderEvidence(const std::vector<evidenceItem>& items) {
  struct entry {
    std::string text;
    std::string key;
    int count = 0;
    bool whole = false;
  };
  std::vector<std::pair<std::string, std::vector<entry>>> groups;
  for (const auto& it : items) {
    auto src = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == it.source; });
    if (src == groups.end()) {
      groups.push_back({it.source, {}});
      src = groups.end() - 1;
    }
    std::string key = evidenceCore(it.line);
    auto e = std::find_if(src->second.begin(), src->second.end(), [&](const entry& x) { return x.key == key; });
    if (e != src->second.end()) {
      ++e->count;
    } else {
      src->second.push_back({it.line, key, 1, it.whole});
    }
  }
  std::vector<std::string> out;
  for (const auto& [source, entries] : groups) {
    out.push_back(diagSafe(source) + ":");
    int shown = 0;
    for (const auto& e : entries) {
      // At most diagEvidencePerSource entries are shown per source, and the rest are summed into
      // one "... (n more)" line.
      if (shown == diagEvidencePerSource) break;
      // Escaped before the cut, so the cut never splits an escape.
      std::string text = "  " + (e.whole ? diagSafe(e.text) : truncateLine(diagSafe(e.text)));
      if (e.count > 1) text += strfmt::Sprintf(" (x%d)", e.count);
      out.push_back(text);
      ++shown;
    }
    if (static_cast<int>(entries.size()) > diagEvidencePerSource) {
      out.push_back(strfmt::Sprintf("  ... (%d more)", static_cast<int>(entries.size()) - diagEvidencePerSource));
    }
  }
  return out;
}

std::string diagnosis::rootText() const {
  // Empty unless a failure recorded a cause. A client-kind root means nothing more specific was
  // found, so the path's view is preferred when the path failed.
  if (!failed || causes.empty()) return "";
  auto root = rankedCauses().front();
  if (root->kind != kClientKind) return root->text;
  return std::string(kNotIdentified) + " -- clients meet: " + (path && path->failed() ? path->meets() : root->text);
}

void diagnosis::printVerdict() {
  diagSection(out, "Summary");
  // Three outcomes follow: no failure, a change held by another command (no fixes advised), or a
  // failure with ranked fix steps.
  if (!failed) {
    out->Write(strfmt::Sprintf("Status: OK (0 fail, %d warn)\n", warnCount));
    // A state left half-way (a merge unfinished) is no failure yet, but
    // no all-clear either: the next deploy stops on it.
    out->Write(unfinished.empty() ? std::string("No problems found on this machine.\n")
                                  : "No failure found on this machine, but " + unfinished + ".\n");
    out->Write("If the site is still down from outside, look beyond this host:\n");
    out->Write("  real DNS records, firewall rules, and any CDN/proxy in front.\n");
    // A warning row that pointed at evidence (the log scan's) finds it here.
    printEvidence();
    printNotes();
    return;
  }
  auto ranked = rankedCauses();
  // Only fail() sets failed, and it always records a cause.
  const auto& root = ranked.front();
  if (!change.empty()) {
    out->Write(strfmt::Sprintf("Status: CHANGE UNDER WAY (%d fail, %d warn)\n", failCount, warnCount));
    out->Write(strfmt::Sprintf("Another zun command, %s, holds the workspace lock: what was seen may be caught "
                               "mid-change and is not judged a fault.\n",
                               diagSafe(change)));
    out->Write("Seen meanwhile:\n  " + diagSafe(rootText()) + "\n");
    printEvidence();
    out->Write("\nRun zun diagnose " + target + " again once it has finished; no repair is advised meanwhile.\n");
    printNotes();
    return;
  }
  out->Write(strfmt::Sprintf("Status: FAILED (%d fail, %d warn)\n", failCount, warnCount));
  // Shown only when the path failed, ahead of the root cause.
  if (path && path->failed()) out->Write("Clients meet: " + diagSafe(path->meets()) + "\n");
  out->Write("Root cause:\n");
  bool identified = root->kind != kClientKind;
  out->Write("  " + diagSafe(identified ? root->text : kNotIdentified) + "\n");
  auto cascadeLines = root->cascade();
  if (!cascadeLines.empty()) {
    out->Write("Cascade (same problem, seen from other layers):\n");
    for (const auto& l : cascadeLines) out->Write(strfmt::Sprintf("  - %s\n", diagSafe(l)));
  }
  printEvidence();
  diagSection(out, "Suggested fix (run yourself -- zun diagnose never changes anything)");
  // The commands that only show go under a heading of their own.
  std::vector<std::string> looks;
  // One fix once: a later cause whose command an earlier step gives
  // already (alone, or as its last words: "..., then: <command>") adds no
  // step.
  std::vector<std::string> given;
  // Drops a trailing "   #" remark, the form fixLine uses for "   # or: ...", so two fixes compare
  // on their command alone.
  auto commandOf = [](const std::string& f) {
    size_t hash = f.find("   #");
    return std::string(strfmt::TrimSpace(hash == std::string::npos ? f : f.substr(0, hash)));
  };
  // Look commands go, without duplicates, to their own list. A changing command is kept only if no
  // earlier kept command equals it or ends with it after a space. So "..., then: systemctl reload
  // nginx" makes a later bare "systemctl reload nginx" add no step.
  auto changes = [&](const std::vector<std::string>& fixes) {
    std::vector<std::string> kept;
    for (const auto& f : fixes) {
      if (!isLookCommand(f)) {
        std::string command = commandOf(f);
        bool already = std::any_of(given.begin(), given.end(), [&](const std::string& g) {
          return g == command || g.ends_with(" " + command);
        });
        if (already) continue;
        given.push_back(command);
        kept.push_back(f);
      } else if (std::find(looks.begin(), looks.end(), f) == looks.end()) {
        looks.push_back(f);
      }
    }
    return kept;
  };
  int step = printFixGroup(out, 1, "Fix the root cause -- " + (identified ? root->text : kNotIdentified) + ":",
                           changes(root->fixes));
  // At most diagOtherPossibilities further causes follow the root. A cause whose fixes were all
  // given already takes no step number.
  for (size_t i = 1; i < ranked.size() && i <= static_cast<size_t>(diagOtherPossibilities); ++i) {
    step = printFixGroup(out, step, "If it persists -- " + ranked[i]->text + ":", changes(ranked[i]->fixes));
  }
  // Verify always takes the next free step number.
  printFixGroup(out, step, "Verify:", {"zun diagnose " + target});
  if (!looks.empty()) {
    out->Write("\nTo look closer:\n");
    for (const auto& l : looks) out->Write("     " + diagSafe(l) + "\n");
  }
  printNotes();
}

bool isLookCommand(const std::string& command) {
  // Text from the first '#' on is ignored, and a leading sudo is skipped before the program is
  // judged.
  auto words = strfmt::Fields(command.substr(0, command.find('#')));
  if (!words.empty() && words[0] == "sudo") words.erase(words.begin());
  if (words.empty()) return false;
  const std::string& program = words[0];
  if (program == "namei" || program == "lsof" || program == "journalctl") return true;
  if (program == "systemctl" && words.size() > 1 && words[1] == "status") return true;
  if (program == "zun" && words.size() > 1) {
    if (words[1] == "diagnose" || words[1] == "doctor" || words[1] == "health") return true;
    if (words.size() > 2 && (words[1] == "service" || words[1] == "host") && words[2] == "logs") return true;
    if (words.size() > 2 && words[1] == "ssl" && words[2] == "status") return true;
    if (words.size() > 2 && words[1] == "host" && words[2] == "test") return true;
  }
  // A database client's SHOW statement only reads.
  if ((program == "mariadb" || program == "mysql") && words.size() > 2 && words[1] == "-e" &&
      strfmt::ToUpper(words[2]).starts_with("'SHOW")) {
    return true;
  }
  // A program's own configuration test.
  return words.size() == 2 && words[1] == "-t";
}

void diagnosis::printEvidence() {
  // With no evidence, even the heading is left out.
  auto rendered = renderEvidence(evidence);
  if (rendered.empty()) return;
  diagSection(out, "Evidence");
  for (const auto& l : rendered) out->Write("  " + l + "\n");
}

void diagnosis::printNotes() {
  if (notes.empty()) return;
  out->Write("\nAlso worth checking:\n");
  for (const auto& n : notes) out->Write("  " + diagSafe(n) + "\n");
}

}  // namespace zun::diagnosis
