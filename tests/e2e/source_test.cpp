// zun source backup, clone and pull through the real binary, with real git
// (bare repositories as origins) and two independent zip readers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "source_support.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kUsageHead = "ZUN Host v1.0.2\n";

// What python reads of an entry: no time, a regular file of the mode made
// on Unix (host 3), deflate.
std::string entryOf(const std::string& name, uint32_t mode) {
  return name + "|(1980, 0, 0, 0, 0, 0)|" + std::to_string((0100000u | mode) << 16) + "|3|8";
}

std::string okArchiveLine(const std::string& dir, const std::string& stem) {
  return "\\[OK\\] " + dir + "/" + stem + "_[0-9]{8}_[0-9]{6}\\.zip\n";
}

// ---------------------------------------------------------------- backup

class Backup : public SourceTest {
 protected:
  void SetUp() override {
    SourceTest::SetUp();
    writeFiles(app, {{"a/x", "x\n"},
                     {"a-b", "a-b\n"},
                     {"a.txt", "a.txt\n"},
                     {"B", "B\n"},
                     {".git/HEAD", "ref: refs/heads/main\n"},
                     {"node_modules/pkg/index.js", "module.exports = 1;\n"},
                     {"err.log", "error\n"},
                     {"keep.log", "keep\n"},
                     {".gitignore", "node_modules/\n*.log\n!keep.log\n"}});
    sb.Mkdir(app + "/empty");
  }
};

TEST_F(Backup, ArchivesTheTreeInWalkOrderWithTheFilesModes) {
  fs::permissions(app + "/a.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(app + "/a/x", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(app + "/B", fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  auto r = sb.Zun({"source", "backup", "com-example/app"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(r.out, std::regex(okArchiveLine(sourceDir, "com-example_app")))) << r.out;
  auto zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  const std::string& zip = zips[0];
  EXPECT_EQ(r.out, "[OK] " + zip + "\n");

  // Each folder's entries in byte order, folders entered where they sort:
  // a/x comes before a-b although "a-b" < "a/x" as whole paths.
  // Write access for group and others is never recorded.
  std::vector<std::string> want = {entryOf(".gitignore", 0644), entryOf("B", 0644),     entryOf("a/x", 0755),
                                   entryOf("a-b", 0644),        entryOf("a.txt", 0600), entryOf("keep.log", 0644)};
  EXPECT_EQ(pythonEntries(zip), want);
  EXPECT_TRUE(unzipTestPasses(zip));
  EXPECT_EQ(unzipNames(zip), (std::vector<std::string>{".gitignore", "B", "a/x", "a-b", "a.txt", "keep.log"}));

  // Only the owner may read the archive (it holds .env files); its folder
  // is private too.
  EXPECT_EQ(modeOf(zip), 0600u);
  EXPECT_EQ(modeOf(sourceDir), 0700u);

  // unzip gives the files their modes back (a private file stays private,
  // a program stays runnable), whatever its own umask.
  std::string out = sb.Path("extracted");
  auto x = sb.Run("sh", {"-c", "umask 077 && exec unzip -q \"$0\" -d \"$1\"", zip, out});
  ASSERT_EQ(x.status, 0) << x.err;
  const std::pair<const char*, uint32_t> modes[] = {{"a/x", 0755}, {"a-b", 0644}, {"a.txt", 0600}, {"B", 0644},
                                                     {"keep.log", 0644}};
  for (const auto& [f, mode] : modes) {
    EXPECT_EQ(sb.Read(out + "/" + f), sb.Read(app + "/" + f)) << f;
    EXPECT_EQ(modeOf(out + "/" + f), mode) << f;
  }
}

// Names that are not plain ASCII come back as they were through Info-ZIP's
// unzip and python's zipfile: UTF-8 names, a backslash inside a name, and
// a name in another encoding (its bytes through unzip; python reads a name
// without the UTF-8 flag as the format's default code page, so that one is
// left to unzip).
TEST_F(Backup, NamesComeBackThroughUnzipAndPython) {
  fs::remove_all(app);
  const std::vector<std::string> names = {"back\\slash", "caf\xe9.txt", "plain.txt", "\xc3\xbcn\xc3\xaf/f.txt",
                                          "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"};
  for (const auto& n : names) writeFiles(app, {{n, "content of " + n + "\n"}});
  auto r = sb.Zun({"source", "backup", "com-example/app"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_TRUE(unzipTestPasses(zips[0]));

  // Every file under its own name, and nothing else (but for the names
  // left to the other reader).
  auto extracted = [&](const std::string& dir, const std::string& skip) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string rel = e.path().string().substr(dir.size() + 1);
      if (!e.is_regular_file() || (!skip.empty() && rel.starts_with(skip))) continue;
      EXPECT_EQ(sb.Read(e.path().string()), "content of " + rel + "\n") << rel;
      found.push_back(rel);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  std::string byUnzip = sb.Path("by-unzip");
  auto u = sb.Run("unzip", {"-q", zips[0], "-d", byUnzip});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(extracted(byUnzip, ""), names);

  std::string byPython = sb.Path("by-python");
  auto py = sb.Run("python3", {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                               zips[0], byPython});
  ASSERT_EQ(py.status, 0) << py.err;
  std::vector<std::string> utf8 = names;
  std::erase(utf8, "caf\xe9.txt");
  EXPECT_EQ(extracted(byPython, "caf"), utf8);
}

TEST_F(Backup, SettingsAndFlagDecideWhatIsLeftOut) {
  const std::vector<std::string> ignoring = {".gitignore", "B", "a/x", "a-b", "a.txt", "keep.log"};
  const std::vector<std::string> all = {".gitignore", "B",        "a/x",     "a-b",
                                        "a.txt",      "err.log",  "keep.log", "node_modules/pkg/index.js"};
  struct Case {
    std::string settings;  // backup.config.json; "" keeps the defaults
    std::string flag;
    std::vector<std::string> names;
  } cases[] = {
      {"", "", ignoring},
      {"", "--gitignore=disable", all},
      {"", "--gitignore=enable", ignoring},
      {"", "--gitignore", ignoring},
      {"", "--gitignore=", ignoring},
      {R"({"source": {"useGitIgnore": false}})", "", all},
      {R"({"source": {"useGitIgnore": false}})", "--gitignore=enable", ignoring},
      // An empty exclude list archives .git too; globs and paths.
      {R"({"source": {"exclude": []}})", "", {".git/HEAD", ".gitignore", "B", "a/x", "a-b", "a.txt", "keep.log"}},
      {R"({"source": {"exclude": ["*.txt", "a", ".git"]}})", "", {".gitignore", "B", "a-b", "keep.log"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(sourceDir);
    if (c.settings.empty()) {
      fs::remove(domainDir + "/backup.config.json");
    } else {
      sb.Write(domainDir + "/backup.config.json", c.settings);
    }
    std::vector<std::string> words = {"source", "backup", "com-example/app"};
    if (!c.flag.empty()) words.push_back(c.flag);
    auto r = sb.Zun(words);
    ASSERT_EQ(r.status, 0) << c.settings << " " << c.flag << ": " << r.err;
    auto zips = archives();
    ASSERT_EQ(zips.size(), 1u);
    EXPECT_EQ(pythonNames(zips[0]), c.names) << c.settings << " " << c.flag;
  }
}

TEST_F(Backup, WholeDomainAndMissingFolders) {
  auto r = sb.Zun({"source", "backup", "com-example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(okArchiveLine(sourceDir, "com-example_domain")))) << r.out;
  auto zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  auto names = pythonNames(zips[0]);
  // The records and every service; .git left out at any depth; the
  // service's own ignore file does not apply to a domain backup.
  for (const char* want : {"app/B", "app/a/x", "app/err.log", "app/node_modules/pkg/index.js", "backup.config.json",
                           "services.config.json", "zun.config.json"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), "app/.git/HEAD"), names.end());
  EXPECT_TRUE(unzipTestPasses(zips[0]));

  for (std::string target : {"com-nope", "com-example/nope"}) {
    auto missing = sb.Zun({"source", "backup", target});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "ERROR: source path not found: " + sb.zunHome + "/domains/" + target + "\n");
  }
}

// Links are followed only to regular files inside the archived folder;
// other links, pipes, sockets and devices are left out with one warning
// each, and none of them can hang or fail the backup.
TEST_F(Backup, LinksAndSpecialFiles) {
  fs::remove_all(app);
  writeFiles(app, {{"real.txt", "real\n"}, {"sub/keep", "k\n"}});
  sb.Write(sb.Path("secret"), "private key\n");
  fs::create_symlink("real.txt", app + "/inside-link");
  fs::create_symlink("../real.txt", app + "/sub/up");
  fs::create_symlink(sb.Path("secret"), app + "/outside");
  fs::create_symlink("/dev/zero", app + "/zero");
  fs::create_symlink("nowhere", app + "/dangling");
  fs::create_symlink("sub", app + "/dirlink");
  fs::create_symlink("loop", app + "/loop");
  ASSERT_EQ(mkfifo((app + "/fifo").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = app + "/socket";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(sock);

  auto r = sb.Zun({"source", "backup", "com-example/app"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "[WARN] skipped " + app + "/dangling: broken symbolic link\n" +
                       "[WARN] skipped " + app + "/dirlink: symbolic link to a folder\n" +
                       "[WARN] skipped " + app + "/fifo: not a regular file or folder\n" +
                       "[WARN] skipped " + app + "/loop: broken symbolic link\n" +
                       "[WARN] skipped " + app + "/outside: symbolic link to a file outside the archived folder\n" +
                       "[WARN] skipped " + app + "/socket: not a regular file or folder\n" +
                       "[WARN] skipped " + app + "/zero: symbolic link to something other than a regular file\n");
  auto zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_EQ(pythonNames(zips[0]), (std::vector<std::string>{"inside-link", "real.txt", "sub/keep", "sub/up"}));
  std::string out = sb.Path("extracted");
  ASSERT_EQ(sb.Run("unzip", {"-q", zips[0], "-d", out}).status, 0);
  EXPECT_EQ(sb.Read(out + "/inside-link"), "real\n");
  EXPECT_EQ(sb.Read(out + "/sub/up"), "real\n");
}

// 70,000 entries need the Zip64 end records; both readers list them all.
TEST_F(Backup, SeventyThousandFiles) {
  fs::remove_all(app);
  for (int d = 0; d < 70; ++d) {
    std::string dir = app + "/d" + std::to_string(100 + d);
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) std::ofstream(dir + "/f" + std::to_string(1000 + f)) << d << "/" << f << "\n";
  }
  auto r = sb.Zun({"source", "backup", "com-example/app"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  std::string bytes = ReadFile(zips[0]);
  ASSERT_GT(bytes.size(), 22u);
  EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "Zip64 end record";
  auto tail = bytes.substr(bytes.size() - 22);
  EXPECT_EQ(static_cast<uint8_t>(tail[10]) | (static_cast<uint8_t>(tail[11]) << 8), 0xFFFF);

  // unzip checks every entry's data; python's zipfile lists them.
  auto names = pythonNames(zips[0], false);
  ASSERT_EQ(names.size(), 70000u);
  EXPECT_EQ(names.front(), "d100/f1000");
  EXPECT_EQ(names.back(), "d169/f1999");
  EXPECT_EQ(unzipNames(zips[0]).size(), 70000u);
  EXPECT_TRUE(unzipTestPasses(zips[0]));
}

// Two backups of one target in the same second: the second takes the
// name with a counter, the first stays as it was. The pair is made again
// (a bounded number of times) when it happens to straddle a second.
TEST_F(Backup, TwoInOneSecondKeepBoth) {
  const std::regex first(".*/com-example_app_([0-9]{8}_[0-9]{6})\\.zip");
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::remove_all(sourceDir);
    auto one = sb.Zun({"source", "backup", "com-example/app"});
    ASSERT_EQ(one.status, 0) << one.err;
    auto zips = archives();
    ASSERT_EQ(zips.size(), 1u);
    std::string bytes = ReadFile(zips[0]);
    auto two = sb.Zun({"source", "backup", "com-example/app"});
    ASSERT_EQ(two.status, 0) << two.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(zips[0], m, first)) << zips[0];
    std::string second = sourceDir + "/com-example_app_" + m[1].str() + "_2.zip";
    if (two.out != "[OK] " + second + "\n") continue;  // the next second began in between
    EXPECT_EQ(archives(), (std::vector<std::string>{zips[0], second}));
    EXPECT_EQ(ReadFile(zips[0]), bytes);
    EXPECT_TRUE(unzipTestPasses(second));
    return;
  }
  FAIL() << "no two backups fell into one second";
}

// A backup killed while it writes (here by the file-size limit, at a fixed
// byte) leaves its archive under the partial name only; the next backup is
// whole and takes a name of its own.
TEST_F(Backup, KilledWhileWritingLeavesOnlyAPartialFile) {
  // Three MiB that do not compress: the archive passes the limit while
  // this file is written.
  std::mt19937 gen(5);
  std::string noise(3 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(gen());
  writeFiles(app, {{"noise.bin", noise}});
  auto killed = sb.Run("prlimit", {"--fsize=1000000", "--core=0", "--", Program("zun"), "source", "backup",
                                   "com-example/app"});
  EXPECT_NE(killed.status, 0);
  EXPECT_EQ(killed.out, "");
  auto left = archives();
  ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
  EXPECT_TRUE(left[0].ends_with(".zip.partial")) << left[0];
  EXPECT_EQ(fs::file_size(left[0]), 1000000u);
  EXPECT_FALSE(unzipTestPasses(left[0]));

  auto whole = sb.Zun({"source", "backup", "com-example/app"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  auto after = archives();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], left[0]) << "the partial file stays as it was";
  EXPECT_EQ(fs::file_size(left[0]), 1000000u);
  EXPECT_TRUE(after[1].ends_with(".zip")) << after[1];
  EXPECT_EQ(whole.out, "[OK] " + after[1] + "\n");
  EXPECT_TRUE(unzipTestPasses(after[1]));
}

// ---------------------------------------------------------------- commands

TEST_F(SourceTest, WordsAreChecked) {
  sb.Mkdir(app);
  struct Case {
    std::vector<std::string> words;
    std::string err;
    bool usage;
    std::string path;  // PATH for the run; "" keeps the sandbox's
  } cases[] = {
      {{"source"}, "ERROR: source action and target are required\n", true, ""},
      {{"source", "fetch"}, "ERROR: source action and target are required\n", true, ""},
      {{"source", "fetch", "com-example"}, "ERROR: unknown source action: fetch\n", true, ""},
      {{"source", "backup", "com-example/app", "--gitignore=yes"},
       "ERROR: invalid --gitignore value: yes (expected enable or disable)\n", false, ""},
      {{"source", "backup", "Example/app"},
       "ERROR: invalid slug 'Example'. Use lowercase a-z, 0-9 and hyphen only\n", false, ""},
      {{"source", "clone", "com-example/app"},
       "ERROR: git-url is required: zun source clone com-example/app <git-url>\n", false, ""},
      {{"source", "clone", "com-example/app", ""},
       "ERROR: git-url is required: zun source clone com-example/app <git-url>\n", false, ""},
      {{"source", "clone", "com-example/App", "x"},
       "ERROR: invalid slug 'App'. Use lowercase a-z, 0-9 and hyphen only\n", false, ""},
      {{"source", "pull", "com-example/app"}, "ERROR: not a git repository: " + app + "\n", false, ""},
      {{"source", "clone", "com-example/app", "x"},
       "ERROR: git is not installed (required for zun source clone)\n", false, "/nonexistent"},
      {{"source", "pull", "com-example/app"}, "ERROR: git is not installed (required for zun source pull)\n", false,
       "/nonexistent"},
  };
  for (const auto& c : cases) {
    if (!c.path.empty()) sb.env["PATH"] = c.path;
    auto r = sb.Zun(c.words);
    sb.env.erase("PATH");
    std::string what = c.words.size() > 1 ? c.words[1] + " " + c.err : c.err;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_TRUE(r.err.ends_with(c.err)) << what << ": " << r.err;
    EXPECT_EQ(r.err.starts_with(kUsageHead), c.usage) << what;
    if (!c.usage) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Nothing was written: no archive, no clone folder.
  EXPECT_TRUE(archives().empty());
  EXPECT_EQ(modeOf(sourceDir), 0755u);
  EXPECT_TRUE(fs::is_empty(sb.tmp));
}

// ---------------------------------------------------------------- clone

const std::string kNote =
    "[INFO] Note: com-example/app is not a registered service yet -- after `zun service add`, run `zun deploy "
    "com-example/app --no-pull --force` to install dependencies and build.\n";

TEST_F(SourceTest, CloneIntoANewFolder) {
  makeOrigin(sb.Path("origin.git"), {{"index.html", "repo\n"}});
  auto r = sb.Zun({"source", "clone", "com-example/app", sb.Path("origin.git")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Cloned: com-example/app\n" + kNote);
  EXPECT_NE(r.err.find("Cloning into"), std::string::npos) << "git's own output reaches the terminal";
  EXPECT_EQ(sb.Read(app + "/index.html"), "repo\n");
  EXPECT_TRUE(exists(app + "/.git"));
  // An ordinary folder, not the private mode of the temporary one.
  EXPECT_EQ(modeOf(app), 0755u);
  EXPECT_TRUE(fs::is_empty(sb.tmp)) << "temporary clone folder left behind";
  EXPECT_TRUE(archives().empty());

  // A URL that starts with "-" is a URL, not an option of git clone.
  makeOrigin(sb.Path("-origin.git"), {{"index.html", "dash\n"}});
  auto dash = sb.Zun({"source", "clone", "com-example/web", "-origin.git"});
  ASSERT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(sb.Read(domainDir + "/web/index.html"), "dash\n");
}

TEST_F(SourceTest, CloneOfARegisteredServiceOffersTheDeploy) {
  makeOrigin(sb.Path("origin.git"), {{"index.html", "repo\n"}});
  sb.Write(domainDir + "/services.config.json",
           R"({"domain": "com-example", "services": [{"name": "app", "type": "static", "enabled": true}]})");
  auto r = sb.Zun({"source", "clone", "com-example/app", sb.Path("origin.git")}, "n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[OK] Cloned: com-example/app\n"
            "[INFO] A fresh clone has no installed dependencies or build output (node_modules, go binary, ...).\n"
            "[INFO] Skipped. Run `zun deploy com-example/app --no-pull --force` before starting the service.\n");
  EXPECT_TRUE(r.err.ends_with("Deploy com-example/app now (install deps + build + restart)? [y/N]: ")) << r.err;
}

class CloneOver : public SourceTest {
 protected:
  void SetUp() override {
    SourceTest::SetUp();
    makeOrigin(sb.Path("origin.git"),
               {{"index.html", "new\n"}, {".env", "REPO=1\n"}, {".zun/php.ini", "repo\n"}, {".gitignore", "uploads/\n"}});
    makeOrigin(sb.Path("bare.git"), {{"index.html", "bare\n"}});
  }

  // The service's tree before the clone: an ignored .env (0600), ignored
  // uploads and an ignored .zun.
  void oldTree() {
    fs::remove_all(app);
    writeFiles(app, {{"index.html", "old\n"},
                     {".gitignore", "uploads/\n.env\n.zun/\n"},
                     {"uploads/photo.jpg", "jpeg\n"},
                     {".zun/php.ini", "memory_limit=1G\n"},
                     {".env", "OLD=1\n"}});
    fs::permissions(app + "/.env", fs::perms::owner_read | fs::perms::owner_write);
  }

  std::string envBlock(const std::string& repoLine) {
    return "[WARN] ==================== .env ====================\n"
           "[WARN] .env exists in " + app + "\n"
           "[WARN] A fresh clone replaces the whole tree. The source backup just\n"
           "[WARN] made ignores .gitignore, so it holds the current .env unless\n"
           "[WARN] the domain's backup exclude list leaves it out; in the tree\n"
           "[WARN] it stays only if you keep it below.\n"
           "[WARN] " + repoLine + "\n"
           "[WARN] ==============================================\n"
           "  1) keep both -- keep the current .env; the repo's copy (if any) is saved as .env.new\n"
           "  2) overwrite -- keep the current .env; the repo's copy (if any) is discarded\n"
           "  3) replace   -- use the repo's .env only; the current .env is DISCARDED\n"
           "Choose 1-3 [1=keep both]: ";
  }
  std::string zunBlock(const std::string& repoLine) {
    return "[WARN] ==================== .zun ====================\n"
           "[WARN] .zun exists in " + app + "\n"
           "[WARN] It holds this service's own zun configuration: web-server\n"
           "[WARN] snippets (.zun/nginx, .zun/apache) and PHP settings\n"
           "[WARN] (.zun/php.ini). A fresh clone replaces the whole tree. The\n"
           "[WARN] source backup just made ignores .gitignore, so it holds\n"
           "[WARN] the current .zun unless the domain's backup exclude list\n"
           "[WARN] leaves it out; in the tree it stays only if you keep it.\n"
           "[WARN] " + repoLine + "\n"
           "[WARN] ==============================================\n"
           "  1) keep   -- keep the current .zun; the repo's copy (if any) is saved as .zun.new\n"
           "  2) delete -- use the repo's .zun only (or none); the current .zun is DISCARDED\n"
           "Choose 1-2 [1=keep]: ";
  }

  void expectNoLeftovers() {
    for (const auto& e : fs::directory_iterator(domainDir)) {
      EXPECT_EQ(e.path().filename().string().find(".zun-old-"), std::string::npos) << e.path();
    }
    EXPECT_TRUE(fs::is_empty(sb.tmp)) << "temporary clone folder left behind";
  }
};

TEST_F(CloneOver, ArchivesEverythingAndFollowsTheAnswers) {
  const std::string keepEnv = "[INFO] Repo's .env saved as .env.new -- compare and merge manually if needed.\n";
  const std::string keepZun = "[INFO] Repo's .zun saved as .zun.new -- compare and merge manually if needed.\n";
  const std::string cloned = "[OK] Cloned: com-example/app\n";
  const std::string noEnv = "[WARN] " + app + " will have no .env after this clone.\n";
  const std::string noZun = "[WARN] " + app +
                            " will have no .zun after this clone -- zun regenerates its scaffolding, but any "
                            "snippets and PHP settings in it are gone.\n";
  const std::string envQ = "Choose 1-3 [1=keep both]: ";
  const std::string zunQ = "Choose 1-2 [1=keep]: ";
  const std::string discardEnv = "The current .env may not be recoverable from the backup zip. Really discard it? [y/N]: ";
  const std::string discardZun = "The current .zun may not be recoverable from the backup zip. Really discard it? [y/N]: ";
  const std::string also = "The cloned repository also contains its own ";
  const std::string lacks = "The cloned repository does NOT contain a ";
  struct Case {
    std::string origin;
    std::string input;
    std::string out;
    std::string err;  // from the .env block on
    std::string env;  // "" when there must be none
    std::string envNew;
    std::string zunIni;
    std::string zunNew;
  } cases[] = {
      // Overwrite .env, keep .zun.
      {"origin.git", "2\n1\n", keepZun + cloned + kNote, envBlock(also + ".env.") + zunBlock(also + ".zun."),
       "OLD=1\n", "", "memory_limit=1G\n", "repo\n"},
      // "Keep" is not an answer: asked again. An empty answer keeps.
      {"origin.git", "Keep\n1\n\n", keepEnv + keepZun + cloned + kNote,
       envBlock(also + ".env.") + "Please answer 1, 2, or 3.\n" + envQ + zunBlock(also + ".zun."), "OLD=1\n",
       "REPO=1\n", "memory_limit=1G\n", "repo\n"},
      // End of input keeps both.
      {"origin.git", "", keepEnv + keepZun + cloned + kNote, envBlock(also + ".env.") + zunBlock(also + ".zun."),
       "OLD=1\n", "REPO=1\n", "memory_limit=1G\n", "repo\n"},
      // Replace and delete, after declining once each.
      {"origin.git", "3\nn\n3\ny\n2\n\nx\n2\ny\n", cloned + kNote,
       envBlock(also + ".env.") + discardEnv + envQ + discardEnv + zunBlock(also + ".zun.") + discardZun + zunQ +
           "Please answer 1 or 2.\n" + zunQ + discardZun,
       "REPO=1\n", "", "repo\n", ""},
      // A repository without either: replace and delete leave none.
      {"bare.git", "3\ny\n2\ny\n", cloned + kNote,
       envBlock(lacks + ".env.") + discardEnv + noEnv + zunBlock(lacks + ".zun.") + discardZun + noZun, "", "", "", ""},
      // Keeping both copies into a tree that has no .env of its own.
      {"bare.git", "1\n1\n", cloned + kNote, envBlock(lacks + ".env.") + zunBlock(lacks + ".zun."), "OLD=1\n", "",
       "memory_limit=1G\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + testing::PrintToString(c.input));
    oldTree();
    fs::remove_all(sourceDir);
    auto r = sb.Zun({"source", "clone", "com-example/app", sb.Path(c.origin)}, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    size_t block = r.err.find("[WARN] ==");
    ASSERT_NE(block, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(block), c.err);

    EXPECT_EQ(sb.Read(app + "/index.html"), c.origin == "bare.git" ? "bare\n" : "new\n");
    EXPECT_FALSE(exists(app + "/uploads"));
    EXPECT_EQ(exists(app + "/.env"), !c.env.empty());
    if (!c.env.empty()) {
      EXPECT_EQ(sb.Read(app + "/.env"), c.env);
      if (c.env == "OLD=1\n") {
        EXPECT_EQ(modeOf(app + "/.env"), 0600u);
      }
    }
    EXPECT_EQ(exists(app + "/.env.new"), !c.envNew.empty());
    if (!c.envNew.empty()) {
      EXPECT_EQ(sb.Read(app + "/.env.new"), c.envNew);
    }
    EXPECT_EQ(exists(app + "/.zun/php.ini"), !c.zunIni.empty());
    if (!c.zunIni.empty()) {
      EXPECT_EQ(sb.Read(app + "/.zun/php.ini"), c.zunIni);
    }
    EXPECT_EQ(exists(app + "/.zun.new"), !c.zunNew.empty());
    if (!c.zunNew.empty()) {
      EXPECT_EQ(sb.Read(app + "/.zun.new/php.ini"), c.zunNew);
    }
    expectNoLeftovers();

    // The archive taken first holds what the ignore file names too.
    auto zips = archives();
    ASSERT_EQ(zips.size(), 1u);
    EXPECT_EQ(pythonNames(zips[0]),
              (std::vector<std::string>{".env", ".gitignore", ".zun/php.ini", "index.html", "uploads/photo.jpg"}));
    EXPECT_TRUE(unzipTestPasses(zips[0]));
  }
}

// An answer line too long to read is no answer: the clone stops there
// with the input's error, and the tree stays as it was.
TEST_F(CloneOver, AnAnswerTooLongToReadCancels) {
  oldTree();
  for (const std::string& input : {std::string(70000, '1') + "\n1\n", "1\n" + std::string(70000, '1') + "\n"}) {
    auto r = sb.Zun({"source", "clone", "com-example/app", sb.Path("origin.git")}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("[OK] Cloned"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.ends_with("ERROR: standard input: line longer than 64 KiB\n")) << r.err;
    EXPECT_EQ(sb.Read(app + "/index.html"), "old\n");
    EXPECT_EQ(sb.Read(app + "/.env"), "OLD=1\n");
    EXPECT_FALSE(exists(app + "/.env.new"));
    expectNoLeftovers();
  }
}

// A failed clone leaves the tree as it was and nothing in the temporary
// folder.
TEST_F(CloneOver, FailedCloneKeepsTheOldTree) {
  oldTree();
  auto r = sb.Zun({"source", "clone", "com-example/app", sb.Path("missing.git")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("ERROR: exit status 128\n")) << r.err;
  EXPECT_EQ(sb.Read(app + "/index.html"), "old\n");
  EXPECT_EQ(sb.Read(app + "/.env"), "OLD=1\n");
  EXPECT_TRUE(exists(app + "/uploads/photo.jpg"));
  EXPECT_TRUE(archives().empty());
  expectNoLeftovers();
}

// A planted .env link in the repository is replaced, not written through.
TEST_F(CloneOver, RepositoryEnvLinkIsNotWrittenThrough) {
  sb.Write(sb.Path("victim"), "untouched\n");
  makeOrigin(sb.Path("link.git"), {{"index.html", "link\n"}});
  fs::create_symlink(sb.Path("victim"), sb.Path("link.git.work/.env"));
  pushToOrigin(sb.Path("link.git"), {});
  oldTree();
  auto r = sb.Zun({"source", "clone", "com-example/app", sb.Path("link.git")}, "2\n1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.Read(sb.Path("victim")), "untouched\n");
  EXPECT_FALSE(fs::is_symlink(app + "/.env"));
  EXPECT_EQ(sb.Read(app + "/.env"), "OLD=1\n");
  EXPECT_EQ(modeOf(app + "/.env"), 0600u);
}

TEST_F(SourceTest, CloneOverAWholeDomain) {
  makeOrigin(sb.Path("origin.git"), {{"README", "domain repo\n"}});
  auto r = sb.Zun({"source", "clone", "com-example", sb.Path("origin.git")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Cloned: com-example\n");
  EXPECT_EQ(sb.Read(domainDir + "/README"), "domain repo\n");
  EXPECT_FALSE(exists(domainDir + "/services.config.json"));
  auto zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_NE(zips[0].find("/com-example_domain_"), std::string::npos);
  auto names = pythonNames(zips[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "services.config.json"), names.end());
}

// ------------------------------------------------- steps that cannot be taken

// As the test account: what a step could not do on the way is told, and
// the command goes on where its result stands.
class AsTheAccount : public SourceTest {
 protected:
  void SetUp() override {
    if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
    SourceTest::SetUp();
    user = std::make_unique<Sandbox>(kTestUser);
    user->InitWorkspace();
    ASSERT_EQ(user->Zun({"domain", "add", "com-example"}).status, 0);
    userApp = user->zunHome + "/domains/com-example/app";
    user->Write(userApp + "/index.html", "old\n");
  }
  std::unique_ptr<Sandbox> user;
  std::string userApp;
};

// A source folder of another owner cannot be made private: the backup is
// written all the same (its archives are private), and says so.
TEST_F(AsTheAccount, ABackupFolderThatCannotBeMadePrivateIsTold) {
  std::string dir = user->zunHome + "/backups/com-example/source";
  ASSERT_EQ(Sh("mkdir -p '" + dir + "' && chown root:" + kTestUser + " '" + dir + "' && chmod 0775 '" + dir + "'").status,
            0);
  auto r = user->Zun({"source", "backup", "com-example/app"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "[WARN] could not make " + dir + " private: chmod " + dir + ": operation not permitted\n");
  EXPECT_TRUE(std::regex_match(r.out, std::regex(okArchiveLine(dir, "com-example_app")))) << r.out;
  EXPECT_EQ(modeOf(dir), 0775u);
}

// The old tree set aside holds what the account cannot remove: the clone
// is in place, and the tree left beside it is named.
TEST_F(AsTheAccount, AnOldTreeThatCannotBeRemovedIsTold) {
  makeOrigin(user->Path("origin.git"), {{"index.html", "new\n"}});
  user->GiveToUser(user->Path("origin.git"));
  ASSERT_EQ(Sh("mkdir '" + userApp + "/locked' && echo root > '" + userApp + "/locked/file'").status, 0);
  auto r = user->Zun({"source", "clone", "com-example/app", user->Path("origin.git")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(user->Read(userApp + "/index.html"), "new\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\\[WARN\\] could not remove (" + userApp +
                                                     "\\.zun-old-[0-9]+): [^\n]*permission denied\n")))
      << r.err;
  EXPECT_EQ(user->Read(m[1].str() + "/locked/file"), "root\n");
  EXPECT_NE(r.out.find("[OK] Cloned: com-example/app\n"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------- pull

class Pull : public SourceTest {
 protected:
  void SetUp() override {
    SourceTest::SetUp();
    origin = sb.Path("origin.git");
    makeOrigin(origin, {{"f.txt", "one\n"}});
    git(sb.root, {"clone", "-q", origin, app});
  }
  std::string stashList(const std::string& dir) { return git(dir, {"stash", "list", "--format=%s"}); }
  std::string head(const std::string& dir) { return git(dir, {"rev-parse", "HEAD"}); }
  std::string origin;
};

TEST_F(Pull, StashesUntrackedChangesAndRestoresThem) {
  pushToOrigin(origin, {{"g.txt", "new\n"}});
  sb.Write(app + "/notes.txt", "mine\n");
  auto r = sb.Zun({"source", "pull", "com-example/app", "--stash"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.Read(app + "/g.txt"), "new\n");
  EXPECT_EQ(sb.Read(app + "/notes.txt"), "mine\n");
  EXPECT_EQ(stashList(app), "");
  EXPECT_EQ(head(app), head(origin + ".work"));
}

// On a clean tree no stash is made, so none is popped: an older stash of
// the operator's stays where it is.
TEST_F(Pull, CleanTreeLeavesOlderStashesAlone) {
  sb.Write(app + "/f.txt", "operator's work\n");
  git(app, {"stash", "push", "-q", "-m", "mine"});
  pushToOrigin(origin, {{"f.txt", "two\n"}});
  auto r = sb.Zun({"source", "pull", "com-example/app", "--stash"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.Read(app + "/f.txt"), "two\n");
  EXPECT_EQ(stashList(app), "On main: mine\n");
}

TEST_F(Pull, PopConflictIsReportedAndThePullStays) {
  pushToOrigin(origin, {{"f.txt", "upstream\n"}});
  sb.Write(app + "/f.txt", "local\n");
  auto r = sb.Zun({"source", "pull", "com-example/app", "--stash"});
  EXPECT_EQ(r.status, 1);
  std::string prefix = "ERROR: git pull succeeded but `git stash pop` failed (likely a conflict) in " + app + ": ";
  std::string suffix =
      " -- resolve manually, or discard everything and reset to origin with `zun rollback com-example/app`\n";
  size_t at = r.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(suffix)) << r.err;
  // The pop's own output, as git wrote it: its lines continue the error
  // line, indented.
  EXPECT_NE(r.err.find("\n       CONFLICT (content): Merge conflict in f.txt\n", at), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\\x0a"), std::string::npos) << r.err;
  EXPECT_EQ(head(app), head(origin + ".work"));
  EXPECT_EQ(stashList(app), "On main: zun-auto-stash\n");
}

TEST_F(Pull, FailedPullKeepsTheStashAndSaysWhere) {
  // A domain folder that is itself a working tree: no rollback hint.
  std::string domainTree = sb.zunHome + "/domains/org-example";
  git(sb.root, {"clone", "-q", origin, domainTree});
  fs::rename(origin, sb.Path("moved.git"));
  struct Case {
    std::string target;
    std::string dir;
    std::string hint;
  } cases[] = {
      {"com-example/app", app, ", or discard everything and reset to origin with `zun rollback com-example/app`"},
      {"org-example", domainTree, ""},
  };
  for (const auto& c : cases) {
    sb.Write(c.dir + "/f.txt", "local\n");
    auto r = sb.Zun({"source", "pull", c.target, "--stash"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("ERROR: git pull failed: exit status 1 (local changes are stashed -- resolve manually "
                                "with `git stash pop` in " +
                                c.dir + c.hint + ")\n"))
        << r.err;
    EXPECT_EQ(stashList(c.dir), "On main: zun-auto-stash\n");
    EXPECT_EQ(sb.Read(c.dir + "/f.txt"), "one\n");
  }
  // Without a stash (clean tree, or no --stash) the run error comes alone.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"source", "pull", "org-example", "--stash"},
                                                std::vector<std::string>{"source", "pull", "com-example/app"}}) {
    auto r = sb.Zun(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("\nERROR: exit status 1\n")) << r.err;
  }
}

}  // namespace
}  // namespace zun::e2e
