// The ignore file at the root of a source tree: a subset of the .gitignore
// syntax ("*", "?", classes, "\" escapes, "**" as a whole segment, "!" to
// re-include, a trailing "/" for folders, a "/" to anchor). Only the one file
// is read; nested ignore files and global excludes are not.
//
// Entry points: Load (a regular file of at most 1 MiB), Parse, Matcher::Match.
//
// Invariant: rules are compiled once and matched in polynomial time; a
// hopeless rule is refused before any matching, so a hostile file cannot stall
// a backup.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace zun::gitignore {

struct compiledRule;

struct rule {
  bool negate = false;
  bool dirOnly = false;
  std::vector<std::string> segs;
  // segs with their globs compiled once, by Parse; a rule without it is
  // compiled each time it is matched.
  std::shared_ptr<const compiledRule> compiled;
};

class Matcher {
 public:
  // True when the path (segments joined by "/", relative to the ignore
  // file's folder) is ignored; the last matching rule decides.
  bool Match(std::string_view relPath, bool isDir) const;

  std::vector<rule> rules;
};

// The most of an ignore file that is read; a longer one is refused rather
// than loaded whole.
inline constexpr size_t kMaxFileSize = 1 << 20;

// Reads and parses the file. A missing file gives no matcher and no error;
// anything but a regular file of at most kMaxFileSize bytes is an error.
Result<std::optional<Matcher>> Load(const std::string& path);
Matcher Parse(std::string_view data);

// Pattern segments against path segments; "**" stands for any number of
// whole segments. Runs in time polynomial in both lengths, and a rule that
// needs more segments than the path has is refused at once.
bool matchSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& path);

// One segment against one glob ("*", "?", "[...]" with ranges and "^",
// "\" escapes); a malformed glob matches nothing. At most the product of
// the two lengths: no backtracking blow-up, and a glob that needs more
// characters than the name has is refused at once.
bool GlobMatch(std::string_view glob, std::string_view name);

}  // namespace zun::gitignore
