/*
 * Sets up the source-tree suites and runs the two zip readers. SetUp must run first: it creates
 * the com-example domain through the binary and fills in the paths the other members use.
 * makeOrigin creates a bare repository and its ".work" clone, then hands off to pushToOrigin,
 * which later tests can call again for more commits. The zip helpers run python's zipfile or unzip
 * and split the output into lines, and the SourceTest members just forward to them.
 */
#include "source_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace zun::e2e {

namespace fs = std::filesystem;

namespace {

// argv[1] is the zip and argv[2] is the mode. In "test" mode, testzip returns the first bad
// entry's name, and the script exits nonzero with it before listing anything.
const char* kZipfileScript = R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip() if sys.argv[2] == "test" else None
if bad is not None:
    sys.exit("bad entry: " + bad)
for i in z.infolist():
    print(i.filename, i.date_time, i.external_attr, i.create_system, i.compress_type, sep="|")
)";

// A final newline adds no empty element: "a\nb\n" gives {"a","b"}, while "a\n\nb" gives
// {"a","","b"} and "" gives {}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

void SourceTest::SetUp() {
  // A fixed umask makes the modes of created files predictable, which the mode checks rely on.
  // Child processes inherit it too.
  umask(022);
  sb.InitWorkspace();
  // git refuses to commit without an identity, so this one is set here and does not depend on the
  // machine's configuration.
  sb.env["GIT_AUTHOR_NAME"] = "zun test";
  sb.env["GIT_AUTHOR_EMAIL"] = "test@zun.test";
  sb.env["GIT_COMMITTER_NAME"] = "zun test";
  sb.env["GIT_COMMITTER_EMAIL"] = "test@zun.test";
  auto r = sb.Zun({"domain", "add", "com-example"});
  ASSERT_EQ(r.status, 0) << r.err;
  domainDir = sb.zunHome + "/domains/com-example";
  app = domainDir + "/app";
  sourceDir = sb.zunHome + "/backups/com-example/source";
}

// args must not be empty, because args[0] names the failing command.
std::string SourceTest::git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-C", dir};
  full.insert(full.end(), args.begin(), args.end());
  auto r = sb.Run("git", full);
  EXPECT_EQ(r.status, 0) << "git " << args[0] << ": " << r.err;
  return r.out;
}

void SourceTest::writeFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) sb.Write(dir + "/" + name, content);
}

void SourceTest::makeOrigin(const std::string& path, const std::map<std::string, std::string>& files) {
  fs::create_directories(path);
  // Both repositories use main, the branch that pushToOrigin pushes.
  git(path, {"init", "-q", "--bare", "-b", "main"});
  std::string work = path + ".work";
  fs::create_directories(work);
  git(work, {"init", "-q", "-b", "main"});
  git(work, {"remote", "add", "origin", path});
  pushToOrigin(path, files);
}

void SourceTest::pushToOrigin(const std::string& origin, const std::map<std::string, std::string>& files) {
  std::string work = origin + ".work";
  writeFiles(work, files);
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "change"});
  git(work, {"push", "-q", "origin", "main"});
}

std::vector<std::string> SourceTest::archives() const {
  std::vector<std::string> out;
  // A missing archive folder counts as no archives, not as an error.
  if (!fs::is_directory(sourceDir)) return out;
  for (const auto& e : fs::directory_iterator(sourceDir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ZipfileEntries(const std::string& zip, bool testEntries) {
  auto r = RunProgram("python3", {"-c", kZipfileScript, zip, testEntries ? "test" : "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  return lines(r.out);
}

std::vector<std::string> ZipfileNames(const std::string& zip, bool testEntries) {
  std::vector<std::string> names;
  // A line without '|' is kept whole, since find returns npos.
  for (const auto& line : ZipfileEntries(zip, testEntries)) names.push_back(line.substr(0, line.find('|')));
  return names;
}

bool UnzipTestPasses(const std::string& zip) {
  auto r = RunProgram("unzip", {"-t", "-qq", zip});
  // unzip's stderr must be empty even when the test fails.
  EXPECT_EQ(r.err, "");
  return r.status == 0;
}

std::vector<std::string> UnzipNames(const std::string& zip) {
  auto r = RunProgram("unzip", {"-Z1", zip});
  EXPECT_EQ(r.status, 0) << r.err;
  return lines(r.out);
}

std::vector<std::string> SourceTest::pythonEntries(const std::string& zip, bool testEntries) {
  return ZipfileEntries(zip, testEntries);
}

std::vector<std::string> SourceTest::pythonNames(const std::string& zip, bool testEntries) {
  return ZipfileNames(zip, testEntries);
}

bool SourceTest::unzipTestPasses(const std::string& zip) { return UnzipTestPasses(zip); }

std::vector<std::string> SourceTest::unzipNames(const std::string& zip) { return UnzipNames(zip); }

uint32_t SourceTest::modeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a link's own mode, not its target's. Masking with 07777 drops the file type, and
  // a missing path gives 0.
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool SourceTest::exists(const std::string& path) {
  struct stat st {};
  // A dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace zun::e2e
