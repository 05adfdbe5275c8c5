/*
 * Checks the posix and windows path functions against fixed tables and checks that Clean and Join
 * agree with a slower reference over thousands of generated paths. The reference (RefFlavour,
 * refClean, refJoin) always splits a path into elements after any volume prefix. It drops empty
 * and "." elements, resolves ".." against what came before, and glues the rest with the flavour's
 * separator. Generated paths come from a fixed-seed generator, so every run checks the same cases.
 */
#include "pathutil/pathutil.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zun::pathutil {
namespace {

// A rooted path cannot climb above its root, so "/.." is "/", while a relative one keeps its extra
// "..": "a/b/../../../c" gives "../c".
TEST(Clean, Table) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"a//b", "a/b"},        {"/a/./b/", "/a/b"},
      {"a/../..", ".."}, {"/../a", "/a"},      {"./", "."},            {"a/b/../../../c", "../c"},
      {"//x", "/x"},     {"/srv/zun/", "/srv/zun"}, {"a\\b", "a\\b"},
      // Already clean, or one step from it.
      {"a", "a"},        {"/a/b", "/a/b"},     {".", "."},             {"..", ".."},
      {"/..", "/"},      {"a/..b/c.", "a/..b/c."}, {"a/b/.", "a/b"},   {"a/b/..", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(posix::Clean(c.in), c.want) << c.in;
}

// Empty elements are skipped before joining and the result is cleaned, so "a/" plus "/b" gives
// "a/b" and two empty elements give "", not ".". A leading "~" is kept as an ordinary name.
TEST(Join, SkipsEmptyAndCleans) {
  EXPECT_EQ(posix::Join({"/srv/zun/", "domains"}), "/srv/zun/domains");
  EXPECT_EQ(posix::Join({"", ".zun", "config"}), ".zun/config");
  EXPECT_EQ(posix::Join({"", ""}), "");
  EXPECT_EQ(posix::Join({"~/zun", "ssl", "acme"}), "~/zun/ssl/acme");
  EXPECT_EQ(posix::Join({"a/", "/b"}), "a/b");
}

TEST(DirBaseExt, Table) {
  EXPECT_EQ(posix::Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(posix::Dir("c"), ".");
  EXPECT_EQ(posix::Dir("/c"), "/");
  EXPECT_EQ(posix::Base("/a/b/"), "b");
  EXPECT_EQ(posix::Base("/"), "/");
  EXPECT_EQ(posix::Ext("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(posix::Ext("/a.b/c"), "");
  EXPECT_TRUE(posix::IsAbs("/x"));
  EXPECT_FALSE(posix::IsAbs("x"));
}

// Windows paths: both separators read, backslashes written, the volume kept.
TEST(WindowsClean, Table) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},
      {"C:\\", "C:\\"},
      {"C:/ProgramData//zun/", "C:\\ProgramData\\zun"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"C:", "C:."},
      {"C:a\\..", "C:."},
      {"a/b\\..\\c", "a\\c"},
      {"\\\\srv\\share\\x\\..", "\\\\srv\\share\\"},
      {"//srv/share/x", "\\\\srv\\share\\x"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"Z:\\tmp\\日本\\.\\zun", "Z:\\tmp\\日本\\zun"},
      {"a\\b", "a\\b"},
      {"\\a", "\\a"},
      {"/a", "\\a"},
      {"a\\..", "."},
  };
  // A bare drive keeps a "." after its colon ("C:" gives "C:."), but a bare UNC share
  // ("\\srv\share") stays as given.
  for (const auto& c : cases) EXPECT_EQ(windows::Clean(c.in), c.want) << c.in;
}

TEST(WindowsJoin, ConvertsSlashesOfConfiguredValues) {
  EXPECT_EQ(windows::Join({"C:\\ProgramData", "zun"}), "C:\\ProgramData\\zun");
  EXPECT_EQ(windows::Join({"D:/srv/zun/", "domains", "com-example"}), "D:\\srv\\zun\\domains\\com-example");
  EXPECT_EQ(windows::Join({"C:", "x"}), "C:x");
  EXPECT_EQ(windows::Join({"a\\", "\\\\b"}), "a\\b");
  EXPECT_EQ(windows::Join({"", ""}), "");
  EXPECT_EQ(windows::Join(std::vector<std::string>{"C:\\zun", ".zun.lock"}), "C:\\zun\\.zun.lock");
}

TEST(WindowsDirBaseExt, Table) {
  EXPECT_EQ(windows::Dir("C:\\a\\b"), "C:\\a");
  EXPECT_EQ(windows::Dir("C:\\a"), "C:\\");
  EXPECT_EQ(windows::Dir("C:/a/b.txt"), "C:\\a");
  EXPECT_EQ(windows::Dir("x"), ".");
  // The share root gains a trailing separator only when a name followed it; the bare share on the
  // next line comes back unchanged.
  EXPECT_EQ(windows::Dir("\\\\srv\\share\\f"), "\\\\srv\\share\\");
  EXPECT_EQ(windows::Dir("\\\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(windows::Base("C:\\a\\b\\"), "b");
  EXPECT_EQ(windows::Base("C:/a/b.conf"), "b.conf");
  EXPECT_EQ(windows::Base("C:\\"), "\\");
  EXPECT_EQ(windows::Ext("C:\\a.b\\c"), "");
  EXPECT_EQ(windows::Ext("C:\\a\\SQLCMD.EXE"), ".EXE");
  EXPECT_EQ(windows::VolumeName("C:\\x"), "C:");
  EXPECT_EQ(windows::VolumeName("\\\\srv\\share\\x"), "\\\\srv\\share");
  EXPECT_EQ(windows::VolumeName("\\x"), "");
  EXPECT_TRUE(windows::IsAbs("C:\\x"));
  EXPECT_TRUE(windows::IsAbs("c:/x"));
  EXPECT_TRUE(windows::IsAbs("\\\\srv\\share\\x"));
  EXPECT_FALSE(windows::IsAbs("C:x"));
  EXPECT_FALSE(windows::IsAbs("\\x"));
  EXPECT_FALSE(windows::IsAbs("/x"));
}

// Deep absolute paths take the extended-length form, cleaned, since the
// system no longer cleans them itself; everything else is left as given.
TEST(WindowsExtendedLength, DeepAbsolutePathsOnly) {
  // One folder name repeated to well past the limit: 30 levels of 10 bytes.
  std::string deep;
  // "\folder-" is 8 bytes and 10 + i is always two digits, so each level is 10 bytes and deep is
  // 300.
  for (int i = 0; i < 30; ++i) deep += "\\folder-" + std::to_string(10 + i);
  std::string fwd = deep;
  // The same path with forward slashes: the cases below expect both separators to be read and only
  // backslashes written.
  for (char& c : fwd) c = c == '\\' ? '/' : c;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:" + deep, "\\\\?\\C:" + deep},
      {"c:" + fwd, "\\\\?\\c:" + deep},
      {"C:" + deep + "\\.\\x\\..\\", "\\\\?\\C:" + deep},
      {"\\\\srv\\share" + deep, "\\\\?\\UNC\\srv\\share" + deep},
      {"//srv/share" + fwd, "\\\\?\\UNC\\srv\\share" + deep},
      // Already in a device or extended form, or relative: as given.
      {"\\\\?\\C:" + deep, "\\\\?\\C:" + deep},
      {"\\\\?\\UNC\\srv\\share" + deep, "\\\\?\\UNC\\srv\\share" + deep},
      {"\\\\.\\C:" + deep, "\\\\.\\C:" + deep},
      {deep.substr(1), deep.substr(1)},
      {"C:" + deep.substr(1), "C:" + deep.substr(1)},
      {deep, deep},
      {fwd, fwd},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::ExtendedLength(c.in), c.want) << c.in;

  // The limit: a path one byte short of it keeps its ordinary form.
  std::string at = "C:\\" + std::string(windows::kExtendedLengthFrom - 3, 'a');
  // "C:\" supplies 3 bytes and the padding the rest, so at is exactly the threshold length, which
  // takes the prefix; below is one byte short and keeps its ordinary form.
  ASSERT_EQ(at.size(), windows::kExtendedLengthFrom);
  EXPECT_EQ(windows::ExtendedLength(at), "\\\\?\\" + at);
  std::string below = at.substr(0, at.size() - 1);
  EXPECT_EQ(windows::ExtendedLength(below), below);
  EXPECT_EQ(windows::ExtendedLength("C:\\zun\\domains"), "C:\\zun\\domains");
  EXPECT_EQ(windows::ExtendedLength(""), "");
}

// Cleaning that always takes the path apart, the way it was done before
// clean paths were passed through: the reference the fast way must match.
struct RefFlavour {
  // The Windows flavour writes backslashes and reads both separators; posix treats a backslash as
  // an ordinary character.
  bool windows;
  char sep() const { return windows ? '\\' : '/'; }
  bool isSep(char c) const { return c == '/' || (windows && c == '\\'); }
  // Returns the volume prefix length: 2 for a letter and colon, or the length of "\\server\share"
  // for a UNC path. Example: "\\srv\share\x" scans the server to index 5 and the share to 11,
  // giving 11.
  size_t volumeLen(std::string_view path) const {
    if (!windows) return 0;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (path.size() >= 2 && path[1] == ':' && letter(path[0])) return 2;
    // The server name may not start with another separator or a dot, so forms like "\\?\" or
    // "\\.\" are not taken as UNC volumes here.
    if (path.size() >= 5 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2]) && path[2] != '.') {
      size_t n = 3;
      while (n < path.size() && !isSep(path[n])) ++n;
      // A server with no share after it, or an empty share ("\\srv" or "\\srv\\x"), is no volume
      // at all: 0.
      if (n + 1 >= path.size() || isSep(path[n + 1])) return 0;
      ++n;
      while (n < path.size() && !isSep(path[n])) ++n;
      return n;
    }
    return 0;
  }
};

std::string refClean(const RefFlavour& f, std::string_view path) {
  size_t volLen = f.volumeLen(path);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (f.isSep(c)) c = f.sep();
  }
  path.remove_prefix(volLen);
  // Only a UNC volume is longer than 2, so it stays bare, while "" becomes "." and "C:" becomes
  // "C:.".
  if (path.empty()) return volLen > 2 ? vol : vol + ".";
  bool rooted = f.isSep(path[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !f.isSep(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    // Skipping past the separator means runs of separators produce empty elements, which the next
    // check drops.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the previous real element; with none left, a relative path keeps it and a
      // rooted path drops it: "/../a" gives "/a", "a/../.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = vol;
  if (rooted) out += f.sep();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += f.sep();
    out.append(parts[k]);
  }
  // Nothing left after the volume and no root: "." is added, so "C:a\.." gives "C:." and "a\.."
  // gives ".".
  if (out == vol && !rooted) out += '.';
  return out;
}

// Puts exactly one separator between two non-empty elements. It strips the second's leading
// separators when the first already ends in one, and adds none after a trailing colon in the
// Windows flavour, so "C:" plus "x" gives "C:x". The result is cleaned unless both elements were
// empty.
std::string refJoin(const RefFlavour& f, std::string_view first, std::string_view second) {
  std::string joined;
  for (std::string_view e : {first, second}) {
    if (e.empty()) continue;
    if (!joined.empty()) {
      if (f.isSep(joined.back())) {
        while (!e.empty() && f.isSep(e.front())) e.remove_prefix(1);
        if (e.empty()) continue;
      } else if (!(f.windows && joined.back() == ':')) {
        joined += f.sep();
      }
    }
    joined.append(e);
  }
  return joined.empty() ? "" : refClean(f, joined);
}

// Paths built from the pieces cleaning cares about, in both flavours, read
// the same cleaned (and joined) as by the reference. Fixed seed: the same
// cases every run.
TEST(Clean, MatchesTheReferenceOverGeneratedPaths) {
  // The pieces mix both separators, doubled separators, drive-like and non-drive colons ("1:" and
  // ":"), dot names, an empty piece, multibyte text and a lone 0xff byte, so joined pieces form
  // volumes, roots and ".." chains by chance.
  const std::vector<std::string> pieces = {"a", "bc", ".", "..", "...", ".a", "a.", "", "/", "\\", "//", "\\\\",
                                           "C:", "c:", "1:", ":", "日本", "\xff", "srv", " "};
  std::mt19937 rng(20261215);
  auto path = [&] {
    std::string p;
    // Each path holds 0 to 7 pieces, so empty paths are tested as well.
    for (size_t n = rng() % 8; n > 0; --n) p += pieces[rng() % pieces.size()];
    return p;
  };
  for (int k = 0; k < 4000; ++k) {
    std::string a = path(), b = path();
    EXPECT_EQ(posix::Clean(a), refClean({false}, a)) << a;
    EXPECT_EQ(windows::Clean(a), refClean({true}, a)) << a;
    EXPECT_EQ(posix::Join({a, b}), refJoin({false}, a, b)) << a << " + " << b;
    EXPECT_EQ(windows::Join({a, b}), refJoin({true}, a, b)) << a << " + " << b;
    // Stops after the first failing iteration so one mismatch doesn't repeat across all 4000
    // cases.
    if (HasFailure()) break;
  }
}

// The namespace-level functions are the build's own flavour.
TEST(Native, MatchesTheBuild) {
#ifdef _WIN32
  // The native Join converts the forward slash of "C:/zun" as the windows flavour does.
  EXPECT_EQ(Join({"C:/zun", "ssl"}), "C:\\zun\\ssl");
  EXPECT_EQ(Separator, '\\');
#else
  EXPECT_EQ(Join({"/zun", "ssl"}), "/zun/ssl");
  EXPECT_EQ(Separator, '/');
#endif
}

}  // namespace
}  // namespace zun::pathutil
