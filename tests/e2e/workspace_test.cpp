// Domains and moving around the workspace through the real binary: domain
// add/remove with their files and questions, the folder tree and its owners,
// path with the picker, the shell function of shell-init in bash, and the
// hosts-file block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "harness/harness.h"

namespace zun::e2e {
namespace {

namespace fs = std::filesystem;

// The refusal for the uppercase slug "Example"; the cases compare it with ends_with, so a usage
// banner may come before it.
const std::string kSlugError = "invalid slug 'Example'. Use lowercase a-z, 0-9 and hyphen only";
// The refusal of a name Windows keeps for a device.
std::string reservedError(const std::string& name) {
  // The name is echoed as the user typed it, for example "con" or "lpt1", and the list of reserved
  // names is fixed text.
  return "invalid name '" + name +
         "': Windows reserves it for a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), so no folder or file "
         "there can carry it. Choose another name";
}

// A workspace with one domain made by the program itself.
class Workspace : public ::testing::Test {
 protected:
  // Each test adds the domains it needs through addDomain, so every case starts from an
  // initialized workspace and a known state.
  void SetUp() override { sb.InitWorkspace(); }
  // Runs the real binary with "domain add <id>" and hands back its status, standard output and
  // error text.
  RunResult addDomain(const std::string& id) { return sb.Zun({"domain", "add", id}); }
  void addService(const std::string& domain, const std::string& name, const std::string& type = "static") {
    std::string path = sb.zunHome + "/domains/" + domain + "/services.config.json";
    // Replaces the whole services record with a single enabled service, so any service listed
    // before is gone. The JSON is built by concatenation, so the name and type must not contain
    // quotes.
    sb.Write(path, "{\"domain\": \"" + domain + "\", \"services\": [{\"name\": \"" + name + "\", \"type\": \"" + type +
                       "\", \"enabled\": true}]}\n");
    // The service folder is made too, so the record and the disk agree.
    fs::create_directories(sb.zunHome + "/domains/" + domain + "/" + name);
  }
  Sandbox sb;
};

TEST_F(Workspace, DomainAddWritesTheRecordsAndTree) {
  // The first add on a fresh workspace writes every record and folder that the rest of this test
  // checks.
  auto r = addDomain("com-example");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] Domain ready: com-example\n");
  EXPECT_EQ(r.err, "");
  std::string dir = sb.zunHome + "/domains/com-example/";
  // The services record and the ecosystem file carry the services' environment: private.
  struct {
    const char* file;
    // The expected permission bits, compared after masking with 0777, which drops the file-type
    // bits.
    unsigned mode;
  } files[] = {{"services.config.json", 0600},
               {"databases.config.json", 0644},
               {"backup.config.json", 0644},
               {"zun.config.json", 0600}};
  for (const auto& f : files) {
    // Each record must match its golden copy in the source tree byte for byte.
    EXPECT_EQ(sb.Read(dir + f.file), ReadFile(SourcePath(std::string("golden/domain/") + f.file))) << f.file;
    struct stat st {};
    // The return value is not checked; a missing file leaves st zeroed, so its mode reads 0 and
    // the next expectation fails.
    stat((dir + f.file).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, f.mode) << f.file;
  }
  // Shared workspace folders first, then the ones made per domain: its backup source and database
  // folders and its log folder.
  for (const char* sub : {"domains", "backups", "configs", "configs/database", "logs", "ssl", "ssl/acme",
                          "ssl/acme/.well-known", "ssl/acme/.well-known/acme-challenge", "tmp", "scripts", "bin",
                          "backups/com-example/source", "backups/com-example/database", "logs/com-example"}) {
    EXPECT_TRUE(fs::is_directory(sb.zunHome + "/" + sub)) << sub;
  }
  EXPECT_EQ(sb.Read(sb.zunHome + "/configs/host.env"), ReadFile(SourcePath("golden/domain/host.env")));

  // Again: no record changes, the same line.
  sb.Write(dir + "services.config.json", "{\"domain\":\"com-example\",\"services\":[]}");
  // A second add must leave an existing record as it is, here a hand-written empty service list,
  // and print the same line as the first add.
  auto again = addDomain("com-example");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "[OK] Domain ready: com-example\n");
  EXPECT_EQ(sb.Read(dir + "services.config.json"), "{\"domain\":\"com-example\",\"services\":[]}");
}

TEST_F(Workspace, DomainWordsAreChecked) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
    // Whether the usage banner comes before the error: only for an unknown action or missing
    // words, not for a rejected slug or reserved name.
    bool usage;
  } cases[] = {
      {{"domain", "add", "Example"}, "ERROR: " + kSlugError + "\n", false},
      {{"domain", "frob", "Example"}, "ERROR: " + kSlugError + "\n", false},
      {{"domain", "add", "../etc"}, "ERROR: invalid slug '../etc'. Use lowercase a-z, 0-9 and hyphen only\n", false},
      {{"domain", "frob", "com-example"}, "ERROR: unknown domain action: frob\n", true},
      {{"domain", "add"}, "ERROR: domain action and domain-id are required\n", true},
      {{"domain", "add", "con"}, "ERROR: " + reservedError("con") + "\n", false},
      {{"domain", "add", "lpt1"}, "ERROR: " + reservedError("lpt1") + "\n", false},
  };
  for (const auto& c : cases) {
    auto r = sb.Zun(c.words);
    // The last word is used as the label because it is the one being varied.
    EXPECT_EQ(r.status, 1) << c.words.back();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    // The banner check is an equality, so an unexpected banner fails as surely as a missing one.
    EXPECT_EQ(r.err.starts_with("ZUN Host v1.0.2\n"), c.usage) << r.err;
  }
  // A refused name leaves no folder behind for any of the refused ids.
  EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/Example"));
  EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/con"));
  EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/lpt1"));
  // One made before the refusal (by an earlier release) is still removed.
  sb.Write(sb.zunHome + "/domains/nul/services.config.json", "{\"domain\": \"nul\", \"services\": []}\n");
  // The single "y" answers the first question; the missing answers after it still end in a
  // complete removal.
  auto removed = sb.Zun({"domain", "remove", "nul"}, "y\n");
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/nul"));
}

TEST_F(Workspace, DomainRemoveRefusesWhileServicesRemain) {
  ASSERT_EQ(addDomain("com-example").status, 0);
  addService("com-example", "app", "node");
  // Three Enters would accept every question, yet the error text shows none was asked: the service
  // check comes first.
  auto r = sb.Zun({"domain", "remove", "com-example"}, "\n\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ERROR: domain still has registered service(s):\n"
            "  - app (node)\n"
            "\n"
            "Remove them first:\n"
            "  zun service remove com-example/app\n"
            "ERROR: domain removal blocked by registered service(s)\n");
  // The refusal leaves the domain's records in place.
  EXPECT_TRUE(fs::exists(sb.zunHome + "/domains/com-example/services.config.json"));
  // An unknown domain fails before any question, so no input is needed.
  auto missing = sb.Zun({"domain", "remove", "com-nope"});
  EXPECT_EQ(missing.err, "ERROR: domain not found: com-nope\n");
}

TEST_F(Workspace, DomainRemoveFollowsTheAnswers) {
  std::string backups = sb.zunHome + "/backups/com-example";
  std::string logs = sb.zunHome + "/logs/com-example";
  std::string web = sb.zunHome + "/domains/com-example";
  // The prompts reach the error stream back to back with no line breaks, because the answers come
  // from a pipe and are never echoed.
  std::string questions = "Remove backups (" + backups + ")? [Y/n]: Remove logs (" + logs +
                          ")? [Y/n]: Remove web data (" + web + ")? [Y/n]: ";

  // A declined last question removes nothing, whatever came before.
  ASSERT_EQ(addDomain("com-example").status, 0);
  // Yes to backups and logs, no to the web data: the last answer cancels the two before it.
  auto declined = sb.Zun({"domain", "remove", "com-example"}, "y\ny\nn\n");
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_EQ(declined.err, questions);
  EXPECT_EQ(declined.out, "[INFO] Backups will be removed: " + backups + "\n[INFO] Logs will be removed: " + logs +
                              "\n[INFO] Cancelled: nothing was removed (backups/logs choices above were not applied).\n");
  EXPECT_TRUE(fs::exists(backups) && fs::exists(logs) && fs::exists(web));

  // "yes" is not one of the accepted answers; "n" keeps backups and logs.
  auto kept = sb.Zun({"domain", "remove", "com-example"}, "yes\nn\nN\n\n");
  EXPECT_EQ(kept.status, 0) << kept.err;
  // The first prompt, the retry hint, then all three prompts again; the substr starts at the
  // beginning, so it is the full questions string.
  EXPECT_EQ(kept.err, "Remove backups (" + backups + ")? [Y/n]: Please answer Y, y, N, or n.\n" + questions.substr(questions.find("Remove backups")));
  EXPECT_EQ(kept.out, "[INFO] Backups will be kept: " + backups + "\n[INFO] Logs will be kept: " + logs +
                          "\n[OK] Web data removed: " + web + "\n[OK] Domain removal complete: com-example\n");
  EXPECT_TRUE(fs::exists(backups));
  EXPECT_TRUE(fs::exists(logs));
  EXPECT_FALSE(fs::exists(web));

  // Enter to everything removes all three.
  ASSERT_EQ(addDomain("com-example").status, 0);
  // Enter takes each default Y, so all three folders go; the domain was added again first, because
  // the previous run removed it.
  auto all = sb.Zun({"domain", "remove", "com-example"}, "\n\n\n");
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "[INFO] Backups will be removed: " + backups + "\n[INFO] Logs will be removed: " + logs +
                         "\n[OK] Backups removed: " + backups + "\n[OK] Logs removed: " + logs +
                         "\n[OK] Web data removed: " + web + "\n[OK] Domain removal complete: com-example\n");
  EXPECT_FALSE(fs::exists(backups) || fs::exists(logs) || fs::exists(web));

  // Without backup and log folders only the web data is asked about.
  ASSERT_EQ(addDomain("com-other").status, 0);
  fs::remove_all(sb.zunHome + "/backups/com-other");
  fs::remove_all(sb.zunHome + "/logs/com-other");
  // With no input at all, the one remaining question still ends in removal.
  auto onlyWeb = sb.Zun({"domain", "remove", "com-other"}, std::nullopt);
  EXPECT_EQ(onlyWeb.status, 0);
  EXPECT_EQ(onlyWeb.err, "Remove web data (" + sb.zunHome + "/domains/com-other)? [Y/n]: ");
  EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/com-other"));
}

TEST_F(Workspace, DomainRemoveTakesTreesDeeperThanPathMax) {
  ASSERT_EQ(addDomain("com-example").status, 0);
  std::string app = sb.zunHome + "/domains/com-example/app";
  fs::create_directory(app);
  // 2100 levels of "d/": longer than PATH_MAX (4096) as one path.
  int fd = open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 2100 && fd >= 0; ++i) {
    // A failed mkdirat or openat gives -1, which ends the loop. The previous descriptor is closed
    // at each step, so only one stays open.
    int next = mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(fd);
    fd = next;
  }
  // Every level must have been made, or the tree is not deeper than the limit.
  ASSERT_GE(fd, 0);
  // Puts a file at the bottom level so the removal has contents to delete and not only folders.
  close(openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  close(fd);
  auto r = sb.Zun({"domain", "remove", "com-example"}, "\n\n\n");
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
  EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/com-example"));
  // If the removal failed the tree is still there, and rm can take it where a path-based walk
  // could not.
  Sh("rm -rf '" + app + "'");  // the harness's clean-up walks by path
}

// A write into a folder syncs it after the rename, and removes the
// writer's own temporary files there that no write holds (a killed run's),
// however new; one that a write in progress holds locked stays.
TEST_F(Workspace, WrittenFolderIsSyncedAndItsStaleTemporariesGo) {
  ASSERT_EQ(addDomain("com-example").status, 0);
  std::string dir = sb.zunHome + "/domains/com-example";
  // Two hours back, so age alone cannot be what keeps a temporary.
  auto hoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Four files with the writer's temporary prefix; only ".zun-tmp-fresh" keeps the current time.
  for (const char* name : {".zun-tmp-stale", ".zun-tmp-fresh", ".zun-tmp-held", ".zun-tmp-theirs"}) {
    std::ofstream(dir + "/" + name) << "x";
  }
  // A folder with the same prefix; the expected listing keeps it, so only files are candidates.
  fs::create_directory(dir + "/.zun-tmp-folder");
  for (const char* name : {".zun-tmp-stale", ".zun-tmp-held", ".zun-tmp-theirs", ".zun-tmp-folder"}) {
    fs::last_write_time(dir + "/" + name, hoursAgo);
  }
  // Changing an owner to another account needs root rights, so this assertion means the test runs
  // privileged. The expected listing keeps this file.
  ASSERT_EQ(lchown((dir + "/.zun-tmp-theirs").c_str(), 4321, 4321), 0);
  int held = open((dir + "/.zun-tmp-held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The exclusive lock stands for a write in progress and is held through the whole traced run.
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  // Adding it again rewrites the pm2 ecosystem file in that folder.
  std::string trace = sb.Path("trace");
  // strace follows child processes (-f), records only openat and fsync, and writes to the trace
  // file rather than mixing with zun's output.
  auto r = sb.Run("strace", {"-f", "-qq", "-e", "trace=openat,fsync", "-o", trace, Program("zun"), "domain", "add",
                             "com-example"});
  // The lock is released only after the run has finished.
  close(held);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Expected result: stale and fresh are gone, while the held file, the other account's file and
  // the folder stay, beside the four records.
  EXPECT_EQ(names, (std::vector<std::string>{".zun-tmp-folder", ".zun-tmp-held", ".zun-tmp-theirs",
                                             "backup.config.json", "databases.config.json", "services.config.json",
                                             "zun.config.json"}));

  std::string calls = sb.Read(trace);
  // Escapes regex metacharacters in the folder path so it matches literally inside the pattern.
  std::string quoted = std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  // The folder is held open while it is written (by its path, or, with
  // root rights, by its name from the folder before), and opened from
  // there to be synced.
  std::regex openDir("openat\\((AT_FDCWD, \"" + quoted + "\"|[0-9]+, \"com-example\"), [^)]*\\) = ([0-9]+)");
  bool synced = false;
  // Tries each open of the folder in turn and stops at the first one that is followed by a sync.
  for (std::sregex_iterator it(calls.begin(), calls.end(), openDir), end; it != end && !synced; ++it) {
    std::string rest = calls.substr(it->position(0));
    std::smatch reopen;
    // A later openat of "." relative to that descriptor, as a directory, whose result must then
    // appear in an fsync call after it.
    std::regex reopenDir("openat\\(" + (*it)[2].str() + ", \"\\.\", [^)]*O_DIRECTORY[^)]*\\) = ([0-9]+)");
    synced = std::regex_search(rest, reopen, reopenDir) &&
             rest.find("fsync(" + reopen[1].str() + ")", reopen.position(0)) != std::string::npos;
  }
  EXPECT_TRUE(synced) << calls;
}

TEST_F(Workspace, CorruptRecordIsAnErrorNotAnEmptyDomain) {
  ASSERT_EQ(addDomain("com-example").status, 0);
  // A truncated JSON record, cut off inside a string.
  sb.Write(sb.zunHome + "/domains/com-example/services.config.json", "{\"domain\": \"com-exa");
  auto r = sb.Zun({"domain", "remove", "com-example"}, "\n\n\n");
  EXPECT_EQ(r.status, 1);
  // Removal reports the parse failure instead of treating the domain as one without services, and
  // the folder stays.
  EXPECT_TRUE(r.err.starts_with("ERROR: services.config.json for domain com-example: ")) << r.err;
  EXPECT_TRUE(fs::exists(sb.zunHome + "/domains/com-example"));
  // Add also refuses, rather than writing a fresh record over the broken one.
  auto add = addDomain("com-example");
  EXPECT_EQ(add.status, 1);
  EXPECT_TRUE(add.err.starts_with("ERROR: services.config.json for domain com-example: ")) << add.err;
}

TEST_F(Workspace, PathTargets) {
  // A service folder, so that "com-example/app" resolves while "com-example/web" does not.
  ASSERT_EQ(addDomain("com-example").status, 0);
  fs::create_directories(sb.zunHome + "/domains/com-example/app");
  struct Case {
    std::vector<std::string> words;
    std::string out, err;
  } cases[] = {
      {{"."}, sb.zunHome + "\n", ""},
      {{"./"}, sb.zunHome + "\n", ""},
      {{"./logs"}, sb.zunHome + "/logs\n", ""},
      {{"./logs/./x/.."}, sb.zunHome + "/logs\n", ""},
      {{".//logs"}, "", "path escapes ZUN_HOME: .//logs"},
      {{"com-example"}, sb.zunHome + "/domains/com-example\n", ""},
      {{"com-example/app"}, sb.zunHome + "/domains/com-example/app\n", ""},
      {{"", "com-example"}, sb.zunHome + "/domains/com-example\n", ""},
      {{"./a/../.."}, "", "path escapes ZUN_HOME: ./a/../.."},
      {{"com-example/web"}, "",
       "no such directory: " + sb.zunHome +
           "/domains/com-example/web (check `zun domain add` / `zun service add`, or the spelling)"},
      {{"./configs/host.env"}, "", "not a directory: " + sb.zunHome + "/configs/host.env"},
      {{"-x"}, "", "unknown flag: -x (usage: zun path [--pick] [<domain>[/<service>]])"},
      {{"a", "b"}, "", "usage: zun path [--pick] [<domain>[/<service>]]"},
      {{"a", ""}, "", "usage: zun path [--pick] [<domain>[/<service>]]"},
      {{"--pick", "a"}, "", "--pick and an explicit <domain>[/<service>] target are mutually exclusive"},
      {{"Com/x"}, "", "invalid slug 'Com'. Use lowercase a-z, 0-9 and hyphen only"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"path"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = sb.Zun(words);
    EXPECT_EQ(r.out, c.out) << c.words[0];
    // The expected status follows from the case: exit 1 when an error is expected, exit 0 when it
    // is not.
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.words[0];
    // Each error case expects exactly one "ERROR: " line and nothing more.
    EXPECT_EQ(r.err, c.err.empty() ? "" : "ERROR: " + c.err + "\n") << c.words[0];
  }
}

TEST_F(Workspace, PathPickerNumbersAndAnswers) {
  ASSERT_EQ(addDomain("com-a").status, 0);
  ASSERT_EQ(addDomain("com-b").status, 0);
  // ".hidden" and the "link" symlink made below are left out of the menu, which lists eight
  // services under com-a.
  for (const char* svc : {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", ".hidden"}) {
    fs::create_directories(sb.zunHome + "/domains/com-a/" + svc);
  }
  fs::create_directory_symlink(sb.zunHome + "/domains/com-a", sb.zunHome + "/domains/link");
  std::string menu = "\n   1) ZUN_HOME (" + sb.zunHome + ")\n   2) com-a\n";
  for (int i = 1; i <= 8; ++i) {
    // Numbers are right-aligned: below 10 they take three spaces, two-digit ones two; entry i
    // lands at number i + 2, so s8 is 10.
    menu += (i + 2 < 10 ? "   " : "  ") + std::to_string(i + 2) + ") com-a/s" + std::to_string(i) + "\n";
  }
  menu += "  11) com-b\n";
  std::string ask = "Select 1-11 (Enter to cancel): ";
  std::string again = "Pick a number between 1 and 11.\n";

  // 0 and 12 are out of range and "abc" is not a number; " 10 " is accepted with its blanks, and
  // 10 - 2 = 8 gives s8.
  auto picked = sb.Zun({"path"}, "0\nabc\n12\n 10 \n");
  EXPECT_EQ(picked.status, 0) << picked.err;
  EXPECT_EQ(picked.out, sb.zunHome + "/domains/com-a/s8\n");
  // The menu once, then the prompt before each answer, with the hint after each of the three
  // rejected ones.
  EXPECT_EQ(picked.err, menu + ask + again + ask + again + ask + again + ask);

  auto first = sb.Zun({"path", "--pick"}, "1\n");
  EXPECT_EQ(first.out, sb.zunHome + "\n");

  // An empty answer cancels with exit status 1 and prints no path.
  auto cancelled = sb.Zun({"path"}, "\n");
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_EQ(cancelled.out, "");
  EXPECT_EQ(cancelled.err, menu + ask + "ERROR: cancelled\n");

  // "99" has no line break: it is rejected, and the end of input after it counts as cancelling.
  auto ended = sb.Zun({"path"}, "99");
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, menu + ask + again + "ERROR: cancelled\n");
}

TEST(ShellInit, FunctionChangesFolderInBash) {
  Sandbox sb;
  sb.InitWorkspace();
  // shell-init takes no arguments, and the check happens before any workspace is needed.
  auto bad = sb.Zun({"shell-init", "extra"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "ERROR: usage: zun shell-init (takes no arguments; eval its output in your shell rc file)\n");
  ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);

  std::string binDir = fs::path(Program("zun")).parent_path();
  // The binary's folder goes first on PATH so that the eval'd function's "command zun" reaches it.
  sb.env["PATH"] = binDir + ":/usr/local/bin:/usr/bin:/bin";
  // A failed goto returns 1 and leaves the folder as it was; other subcommands such as help pass
  // through to zun with its status.
  auto r = sb.Run("bash", {"-c",
                           "eval \"$(zun shell-init)\"\n"
                           "zun goto com-example && pwd\n"
                           "zun goto ./logs && pwd\n"
                           "zun goto ./nope; echo \"status=$? pwd=$PWD\"\n"
                           "zun goto . && pwd\n"
                           "zun help >/dev/null 2>&1; echo \"help=$?\"\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, sb.zunHome + "/domains/com-example\n" + sb.zunHome + "/logs\nstatus=1 pwd=" + sb.zunHome +
                       "/logs\n" + sb.zunHome + "\nhelp=0\n");
  EXPECT_EQ(r.err, "ERROR: no such directory: " + sb.zunHome +
                       "/nope (check `zun domain add` / `zun service add`, or the spelling)\n");

  // No workspace needed to print it.
  Sandbox fresh;
  auto text = fresh.Zun({"shell-init"});
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(text.out.ends_with("        command zun \"$@\"\n    fi\n}\n")) << text.out;
  size_t comments = 0;
  // Each step jumps to the character after the next line break, so out[pos] is always the first
  // character of a line; this relies on the output ending in a line break, as checked above.
  for (size_t pos = 0; pos < text.out.size(); pos = text.out.find('\n', pos) + 1) {
    if (text.out[pos] == '#') ++comments;
  }
  // Exactly eleven lines of the printed text start with '#'.
  EXPECT_EQ(comments, 11u);
}

TEST(WorkspaceTree, OperatorAccountOwnsTheFolders) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb;
  sb.InitWorkspace();
  // ZUN_USER names the account that must end up owning the workspace folders.
  sb.env["ZUN_USER"] = kTestUser;
  auto r = sb.Zun({"domain", "add", "com-example"});
  ASSERT_EQ(r.status, 0) << r.err;
  uid_t uid = 0;
  // The first call checks that id succeeds; the second is parsed, and stoul stops at the trailing
  // newline.
  ASSERT_EQ(Sh(std::string("id -u ") + kTestUser).status, 0);
  uid = static_cast<uid_t>(std::stoul(Sh(std::string("id -u ") + kTestUser).out));
  // The empty entry is the workspace root itself.
  for (const char* sub : {"", "/domains", "/configs/database", "/ssl/acme/.well-known/acme-challenge", "/bin"}) {
    struct stat st {};
    ASSERT_EQ(stat((sb.zunHome + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_uid, uid) << sub;
  }
  auto unknown = Sandbox();
  unknown.InitWorkspace();
  unknown.env["ZUN_USER"] = "zun-no-such-account";
  // An account that does not exist stops the add with the lookup error.
  auto bad = unknown.Zun({"domain", "add", "com-example"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "ERROR: cannot resolve the configured zun account \"zun-no-such-account\": user: unknown user "
            "zun-no-such-account\n");
}

TEST(WorkspaceTree, FolderTheUserCannotWriteIsClaimedAfterOneQuestion) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb(kTestUser);
  sb.InitWorkspace();
  std::string backups = sb.zunHome + "/backups";
  // Root ownership with mode 0755 leaves the test user unable to write there.
  ASSERT_EQ(chown(backups.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(backups.c_str(), 0755), 0);
  // Enter accepts the consent question, whose default is Y, and the add then carries on into
  // backups.
  auto r = sb.Zun({"domain", "add", "com-example"}, "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "zun needs to change the owner of " + backups + " with elevated (sudo) privileges [Y/n]: ");
  struct stat st {};
  stat(backups.c_str(), &st);
  // The owner is no longer root, so the claim took place.
  EXPECT_NE(st.st_uid, 0u);
  EXPECT_TRUE(fs::is_directory(backups + "/com-example/source"));

  // Refused: the step fails and names the hint.
  ASSERT_EQ(chown(backups.c_str(), 0, 0), 0);
  // Declining the consent cancels the add, and no folder is left for com-other.
  auto no = sb.Zun({"domain", "add", "com-other"}, "n\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_EQ(no.err, "zun needs to change the owner of " + backups +
                        " with elevated (sudo) privileges [Y/n]: ERROR: elevation declined; cancelled\n");
  EXPECT_FALSE(fs::exists(sb.zunHome + "/domains/com-other"));
}

// What root left in a domain (a deploy run through sudo, say) needs the
// run's one consent; refused, everything that stays is named, the command
// fails, and the records stay so the domain can be removed again.
TEST(DomainRemoveAsUser, WhatStaysIsReportedAndTheRecordsGoLast) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb(kTestUser);
  sb.InitWorkspace();
  ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
  std::string web = sb.zunHome + "/domains/com-example";
  std::string backups = sb.zunHome + "/backups/com-example";
  std::string logs = sb.zunHome + "/logs/com-example";
  fs::create_directories(web + "/web");
  std::ofstream(web + "/web/index.html") << "x";
  std::ofstream(backups + "/database/dump.sql") << "x";
  // The test process makes this folder and web/web itself and passes them to root, so the test
  // user cannot remove either without elevation.
  ASSERT_EQ(chown((backups + "/database").c_str(), 0, 0), 0);
  const std::string consent = "zun needs to remove " + backups + " with elevated (sudo) privileges [Y/n]: ";

  // Three Enters accept the removal questions; the trailing "n" declines the single consent
  // question.
  auto declined = sb.Zun({"domain", "remove", "com-example"}, "\n\n\nn\n");
  EXPECT_EQ(declined.status, 1);
  // The logs, which the user owns, are removed even though the run fails.
  EXPECT_EQ(declined.out, "[INFO] Backups will be removed: " + backups + "\n[INFO] Logs will be removed: " + logs +
                              "\n[OK] Logs removed: " + logs + "\n");
  // Only one consent is asked, for backups; once it is refused, web/web is not asked about and is
  // listed as left behind.
  EXPECT_EQ(declined.err, "Remove backups (" + backups + ")? [Y/n]: Remove logs (" + logs +
                              ")? [Y/n]: Remove web data (" + web + ")? [Y/n]: " + consent +
                              "[WARN] could not remove backups: elevation declined; cancelled\n"
                              "ERROR: could not remove:\n"
                              "  - " + backups + "/database (permission denied)\n"
                              "  - " + web + "/web (permission denied)\n"
                              "ERROR: domain removal incomplete: com-example\n");
  // The records stay so a later removal still finds the domain; zun.config.json is not among them
  // and is gone.
  for (const char* record : {"services.config.json", "databases.config.json", "backup.config.json"}) {
    EXPECT_TRUE(fs::exists(web + "/" + record)) << record;
  }
  EXPECT_FALSE(fs::exists(web + "/zun.config.json"));

  // The logs question is gone because the logs were removed; the one consent, accepted with Enter,
  // covers the root-owned web data as well.
  auto done = sb.Zun({"domain", "remove", "com-example"}, "\n\n\n");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "Remove backups (" + backups + ")? [Y/n]: Remove web data (" + web + ")? [Y/n]: " + consent);
  EXPECT_EQ(done.out, "[INFO] Backups will be removed: " + backups + "\n[OK] Backups removed: " + backups +
                          "\n[OK] Web data removed: " + web + "\n[OK] Domain removal complete: com-example\n");
  EXPECT_FALSE(fs::exists(web));
  EXPECT_FALSE(fs::exists(backups));
}

// The lists under an "ERROR: " line show text from records and folder
// names as the error line does: control characters as \xNN.
TEST(DomainRemoveAsUser, ListedNamesShowControlCharactersAsHex) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb(kTestUser);
  sb.InitWorkspace();
  ASSERT_EQ(sb.Zun({"domain", "add", "com-example"}).status, 0);
  std::string web = sb.zunHome + "/domains/com-example";
  // The JSON escape puts a real ESC byte into the service type.
  sb.Write(web + "/services.config.json",
           R"({"domain": "com-example", "services": [{"name": "app", "type": "\u001b[2Jstatic"}]})");
  // The service check refuses before any question, so no input is given.
  auto blocked = sb.Zun({"domain", "remove", "com-example"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "ERROR: domain still has registered service(s):\n"
                         "  - app (\\x1b[2Jstatic)\n\n"
                         "Remove them first:\n"
                         "  zun service remove com-example/app\n"
                         "ERROR: domain removal blocked by registered service(s)\n");

  sb.Write(web + "/services.config.json", R"({"domain": "com-example", "services": []})");
  // A folder name holding ESC and a newline; both are shown as \xNN in the listing.
  std::string odd = web + "/\x1b[31mred\n";
  fs::create_directories(odd);
  std::ofstream(odd + "/index.html") << "x";
  // Keep backups, keep logs, remove the web data, then decline the consent; the root-made folder
  // is what stays.
  auto left = sb.Zun({"domain", "remove", "com-example"}, "n\nn\n\nn\n");
  EXPECT_EQ(left.status, 1);
  // Searched for rather than compared, since prompts and other lines come first.
  EXPECT_NE(left.err.find("ERROR: could not remove:\n  - " + web + "/\\x1b[31mred\\x0a (permission denied)\n"
                          "ERROR: domain removal incomplete: com-example\n"),
            std::string::npos)
      << left.err;
}

// After a root-run command made the lock under umask 077 (a renewal hook,
// say), the operator's own runs still work, and every file and folder gets
// its stated mode.
TEST(WorkspaceTree, StrictUmaskKeepsTheStatedModes) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb(kTestUser);
  sb.InitWorkspace();
  // The umask applies to the runs started after this point.
  sb.umask = "077";
  // This run fails at the lookup as expected; the lock it leaves is listed below with mode 0644.
  auto hook = sb.RunAs("", Program("zun"), {"domain", "remove", "com-none"});
  ASSERT_EQ(hook.err, "ERROR: domain not found: com-none\n");
  auto r = sb.Zun({"domain", "add", "com-example"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The operator's add after it succeeds without any warning or question.
  EXPECT_EQ(r.err, "");
  struct {
    const char* path;
    unsigned mode;
  } cases[] = {
      {".zun.lock", 0644},
      {"configs/host.env", 0644},
      {"configs/database", 0755},
      {"ssl/acme/.well-known/acme-challenge", 0755},
      {"tmp", 0755},
      {"domains/com-example", 0755},
      {"domains/com-example/services.config.json", 0600},
      {"domains/com-example/backup.config.json", 0644},
      {"backups/com-example", 0755},
      {"backups/com-example/source", 0755},
      {"logs/com-example", 0755},
  };
  // Modes are compared after masking with 0777; the stat must succeed for each path.
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat((sb.zunHome + "/" + c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
  }
}

// A workspace folder that is a link to somewhere else (it may be /etc) is
// never handed to the user or the operator account.
TEST(WorkspaceTree, LinkedFolderIsNeverHandedOver) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb(kTestUser);
  sb.InitWorkspace();
  std::string etc = sb.Path("etc");
  fs::create_directory(etc);
  // The empty backups folder is swapped for a link to a folder owned by root.
  fs::remove(sb.zunHome + "/backups");
  fs::create_directory_symlink(etc, sb.zunHome + "/backups");
  // Enter would accept a consent question, but the error text shows the link is refused before any
  // question is asked.
  auto r = sb.Zun({"domain", "add", "com-example"}, "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: cannot chown " + sb.zunHome + "/backups to the current user: it is a symbolic link\n");
  struct stat st {};
  stat(etc.c_str(), &st);
  // The link's target keeps root as its owner.
  EXPECT_EQ(st.st_uid, 0u);

  Sandbox root;
  root.InitWorkspace();
  // The same refusal holds when the chown is toward the configured operator account.
  root.env["ZUN_USER"] = kTestUser;
  fs::create_directory(root.Path("etc"));
  fs::create_directory_symlink(root.Path("etc"), root.zunHome + "/bin");
  auto op = root.Zun({"domain", "add", "com-example"});
  EXPECT_EQ(op.status, 1);
  EXPECT_EQ(op.err, "ERROR: cannot chown " + root.zunHome + "/bin to zuntest: it is a symbolic link\n");
  stat(root.Path("etc").c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
}

// Only a refused permission is worth the consent question.
TEST(WorkspaceTree, OverlongDomainIdFailsWithoutSudo) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb(kTestUser);
  sb.InitWorkspace();
  // 256 characters, one more than the common 255-byte limit for a file name.
  std::string id(256, 'a');
  auto r = sb.Zun({"domain", "add", id}, "\n");
  EXPECT_EQ(r.status, 1);
  // The failure is "file name too long", not a refused permission, so no consent is asked and the
  // Enter goes unused.
  EXPECT_EQ(r.err, "ERROR: mkdir " + sb.zunHome + "/domains/" + id + ": file name too long\n");
}

// ---- hosts-file block ----

class HostsFile : public ::testing::Test {
 protected:
  // The driver works on this file, which does not exist until a test writes it.
  void SetUp() override { sb.env["ZUN_HOSTS_FILE"] = hosts; }
  RunResult run(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
    // Several operations go in one run, split by "--"; their outputs are joined in order.
    return sb.Run(Program("zun-hostsfile-driver"), args, input);
  }
  Sandbox sb;
  // Declared after sb, so sb is constructed first and Path can be used to initialize this member.
  std::string hosts = sb.Path("hosts");
};

TEST_F(HostsFile, AddRemoveListKeepOperatorLines) {
  // The operator's text ends without a line break, and its spacing and comment must come through
  // untouched.
  const std::string mine = "127.0.0.1\tlocalhost\n::1  ip6-localhost   # keep my spacing\n\n# my comment\n10.0.0.5 db.lan";
  sb.Write(hosts, mine);
  // The duplicate add of a.test adds nothing, and the block lists its hosts sorted.
  ASSERT_EQ(run({"add", "b.test", "--", "add", "a.test", "--", "add", "a.test"}).status, 0);
  std::string block = "# >>> ZUN-HOSTS >>>\n127.0.0.1 a.test\n127.0.0.1 b.test\n# <<< ZUN-HOSTS <<<\n";
  // The last line is ended, then one blank line, then the block.
  EXPECT_EQ(sb.Read(hosts), mine + "\n\n" + block);
  EXPECT_EQ(run({"list"}).out, "a.test\nb.test\n");
  // exists looks at the whole file, so db.lan, outside the block, counts.
  EXPECT_EQ(run({"exists", "db.lan", "--", "exists", "a.test", "--", "exists", "nope.test"}).out, "yes\nyes\nno\n");

  ASSERT_EQ(run({"remove", "a.test"}).status, 0);
  EXPECT_EQ(sb.Read(hosts), mine + "\n\n# >>> ZUN-HOSTS >>>\n127.0.0.1 b.test\n# <<< ZUN-HOSTS <<<\n");
  ASSERT_EQ(run({"remove", "b.test"}).status, 0);
  // Removing the last host drops the whole block but keeps the line break and blank line added
  // before it.
  EXPECT_EQ(sb.Read(hosts), mine + "\n\n");
  EXPECT_EQ(run({"list"}).out, "");
}

TEST_F(HostsFile, CommentsAfterAHostAreNotHosts) {
  sb.Write(hosts,
           "# >>> ZUN-HOSTS >>>\n127.0.0.1 a.test b.test # added by hand\n10.1.1.1 other.test\n# note\n"
           "# <<< ZUN-HOSTS <<<\n10.0.0.9 db.lan # by hand\n");
  // Trailing comments are not hosts, and other.test, with another address, is not listed either.
  EXPECT_EQ(run({"list"}).out, "a.test\nb.test\n");
  EXPECT_EQ(run({"exists", "hand", "--", "exists", "#", "--", "exists", "db.lan"}).out, "no\nno\nyes\n");
  ASSERT_EQ(run({"add", "c.test"}).status, 0);
  EXPECT_EQ(sb.Read(hosts),
            "10.0.0.9 db.lan # by hand\n\n# >>> ZUN-HOSTS >>>\n127.0.0.1 a.test\n127.0.0.1 b.test\n127.0.0.1 "
            "c.test\n# <<< ZUN-HOSTS <<<\n");
}

TEST_F(HostsFile, BlockPositionsAndStrayMarkers) {
  // Add moves a block in the middle to the end; Remove keeps it in place.
  std::string middle = "a\n# >>> ZUN-HOSTS >>>\n127.0.0.1 x.test\n# <<< ZUN-HOSTS <<<\nb\n\n\n\nc\n";
  sb.Write(hosts, middle);
  ASSERT_EQ(run({"remove", "nope.test"}).status, 0);
  // Even a removal that finds nothing rewrites the file: the three blank lines after b become one,
  // and the block stays where it was.
  EXPECT_EQ(sb.Read(hosts), "a\n# >>> ZUN-HOSTS >>>\n127.0.0.1 x.test\n# <<< ZUN-HOSTS <<<\nb\n\nc\n");
  sb.Write(hosts, middle);
  ASSERT_EQ(run({"add", "y.test"}).status, 0);
  // Add moves the block to the end, keeping the blank lines between b and c.
  EXPECT_EQ(sb.Read(hosts),
            "a\nb\n\n\n\nc\n\n# >>> ZUN-HOSTS >>>\n127.0.0.1 x.test\n127.0.0.1 y.test\n# <<< ZUN-HOSTS <<<\n");

  // Two blocks: the first counts, Add cuts both, RemoveAll cuts both.
  std::string two = "# >>> ZUN-HOSTS >>>\n127.0.0.1 one.test\n# <<< ZUN-HOSTS <<<\nmid\n"
                    "# >>> ZUN-HOSTS >>>\n127.0.0.1 two.test\n# <<< ZUN-HOSTS <<<\n";
  sb.Write(hosts, two);
  // Only the first of two blocks is read.
  EXPECT_EQ(run({"list"}).out, "one.test\n");
  ASSERT_EQ(run({"remove-all"}).status, 0);
  EXPECT_EQ(sb.Read(hosts), "mid\n");
  sb.Write(hosts, two);
  ASSERT_EQ(run({"add", "three.test"}).status, 0);
  // Add keeps the first block's hosts, drops the second block and its two.test, and leaves "mid".
  EXPECT_EQ(sb.Read(hosts), "mid\n\n# >>> ZUN-HOSTS >>>\n127.0.0.1 one.test\n127.0.0.1 three.test\n# <<< ZUN-HOSTS <<<\n");

  // A start marker without an end: nothing listed, Add appends a block.
  sb.Write(hosts, "x\n# >>> ZUN-HOSTS >>>\n127.0.0.1 lost.test\n");
  EXPECT_EQ(run({"list"}).out, "");
  ASSERT_EQ(run({"add", "n.test"}).status, 0);
  // The unmatched start marker and the line under it are kept, and a complete new block is
  // appended.
  EXPECT_EQ(sb.Read(hosts),
            "x\n# >>> ZUN-HOSTS >>>\n127.0.0.1 lost.test\n\n# >>> ZUN-HOSTS >>>\n127.0.0.1 n.test\n# <<< ZUN-HOSTS <<<\n");
}

// A start marker left without its end marker: every later Add keeps it and
// the operator's lines after it, the block starting at the last start marker
// before its end marker.
TEST_F(HostsFile, AStrayStartMarkerNeverSwallowsTheOperatorsLines) {
  const std::string mine = "127.0.0.1 localhost\n# >>> ZUN-HOSTS >>>\n10.0.0.5 db.lan\n192.168.1.9 nas.lan\n";
  sb.Write(hosts, mine);
  ASSERT_EQ(run({"add", "a.test", "--", "add", "b.test"}).status, 0);
  const std::string block = "# >>> ZUN-HOSTS >>>\n127.0.0.1 a.test\n127.0.0.1 b.test\n# <<< ZUN-HOSTS <<<\n";
  // mine already ends with a line break, so a single blank line separates it from the block.
  EXPECT_EQ(sb.Read(hosts), mine + "\n" + block);
  EXPECT_EQ(run({"list"}).out, "a.test\nb.test\n");
  // nas.lan, below the stray marker, is still the operator's line.
  EXPECT_EQ(run({"exists", "nas.lan"}).out, "yes\n");
  ASSERT_EQ(run({"remove", "a.test"}).status, 0);
  EXPECT_EQ(sb.Read(hosts), mine + "\n# >>> ZUN-HOSTS >>>\n127.0.0.1 b.test\n# <<< ZUN-HOSTS <<<\n");
}

// Line ends written as CR LF: the block is found, its hosts listed and
// removed, and what is written keeps the file's line ends.
TEST_F(HostsFile, CarriageReturnLineEndsAreReadAndKept) {
  const std::string mine = "127.0.0.1 localhost\r\n::1 localhost\r\n";
  // Every line ends in CR LF, including the block's markers.
  sb.Write(hosts, mine + "\r\n# >>> ZUN-HOSTS >>>\r\n127.0.0.1 a.test\r\n127.0.0.1 b.test\r\n# <<< ZUN-HOSTS <<<\r\n");
  // Listing prints plain line breaks whatever the file uses.
  EXPECT_EQ(run({"list"}).out, "a.test\nb.test\n");
  EXPECT_EQ(run({"exists", "b.test"}).out, "yes\n");
  ASSERT_EQ(run({"remove", "a.test"}).status, 0);
  EXPECT_EQ(sb.Read(hosts), mine + "\r\n# >>> ZUN-HOSTS >>>\r\n127.0.0.1 b.test\r\n# <<< ZUN-HOSTS <<<\r\n");
  ASSERT_EQ(run({"add", "c.test"}).status, 0);
  EXPECT_EQ(sb.Read(hosts),
            mine + "\r\n# >>> ZUN-HOSTS >>>\r\n127.0.0.1 b.test\r\n127.0.0.1 c.test\r\n# <<< ZUN-HOSTS <<<\r\n");
  ASSERT_EQ(run({"remove", "b.test", "--", "remove", "c.test"}).status, 0);
  // Removing the last host leaves the blank CR LF line that came before the block.
  EXPECT_EQ(sb.Read(hosts), mine + "\r\n");
  EXPECT_EQ(run({"exists", "c.test"}).out, "no\n");

  // A file without a block gets one in its own line ends.
  sb.Write(hosts, mine + "\r\n\r\n\r\n10.0.0.1 nas.lan");
  ASSERT_EQ(run({"add", "a.test"}).status, 0);
  // The unended last line gets CR LF, then a blank line, then the block, all in CR LF.
  EXPECT_EQ(sb.Read(hosts),
            mine + "\r\n\r\n\r\n10.0.0.1 nas.lan\r\n\r\n# >>> ZUN-HOSTS >>>\r\n127.0.0.1 a.test\r\n# <<< ZUN-HOSTS <<<\r\n");
  ASSERT_EQ(run({"remove", "a.test"}).status, 0);
  // After the block goes, the three blank lines before nas.lan shrink to one.
  EXPECT_EQ(sb.Read(hosts), mine + "\r\n10.0.0.1 nas.lan\r\n\r\n");
}

// A removal that would leave the entry in the file is an error, and the file
// stays as it was.
TEST_F(HostsFile, ARemovalThatLeavesTheEntryFails) {
  const std::string cases[] = {
      "x\n# >>> ZUN-HOSTS >>>\n127.0.0.1 lost.test\n",
      "# >>> ZUN-HOSTS >>>\n127.0.0.1 one.test\n# <<< ZUN-HOSTS <<<\n# >>> ZUN-HOSTS >>>\n127.0.0.1 lost.test\n"
      "# <<< ZUN-HOSTS <<<\n",
  };
  for (const auto& text : cases) {
    sb.Write(hosts, text);
    // Both cases put the entry where the block cannot be rewritten: after a start marker with no
    // end, or in a second block.
    auto r = run({"remove", "lost.test"});
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.err, "ERROR: cannot remove lost.test from " + hosts +
                         ": the line \"127.0.0.1 lost.test\" stays after a start marker whose block zun cannot rewrite "
                         "(its end marker is missing, or it is a second block); remove that line by hand\n")
        << text;
    // The file stays byte for byte as it was.
    EXPECT_EQ(sb.Read(hosts), text);
  }
  // An entry the operator wrote outside every block is theirs.
  sb.Write(hosts, "127.0.0.1 mine.test\n# >>> ZUN-HOSTS >>>\n127.0.0.1 mine.test\n# <<< ZUN-HOSTS <<<\n");
  EXPECT_EQ(run({"remove", "mine.test"}).status, 0);
  // The block and its copy of mine.test are removed; the operator's line above it stays.
  EXPECT_EQ(sb.Read(hosts), "127.0.0.1 mine.test\n");
}

// Only a regular file of bounded size is read: a link to /dev/zero or a
// named pipe in the hosts file's place fails every operation at once (with
// a guard of 256 MiB and a minute, so a reader without bounds fails here
// instead of taking the machine), and nothing is written.
TEST_F(HostsFile, OnlyARegularFileOfBoundedSizeIsRead) {
  std::string big = sb.Path("big-hosts");
  std::ofstream(big).close();
  // 100 MiB is above the 64 MiB (67108864-byte) read limit.
  fs::resize_file(big, 100u << 20);  // sparse: costs no disk
  std::string pipe = sb.Path("pipe-hosts");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", sb.Path("zero-hosts"));
  struct Case {
    std::string path, reason;
  } cases[] = {
      {sb.Path("zero-hosts"), "not a regular file"},
      {pipe, "not a regular file"},
      {big, "larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    sb.env["ZUN_HOSTS_FILE"] = c.path;
    // Caps the address space at 256 MiB and the time at 60 seconds, then runs four operations in
    // one call.
    auto r = sb.Run("prlimit", {"--as=268435456", "--", "timeout", "60", Program("zun-hostsfile-driver"), "list", "--",
                                "exists", "a.test", "--", "add", "a.test", "--", "remove", "a.test"});
    EXPECT_EQ(r.status, 1) << c.path;
    std::string line = "ERROR: read " + c.path + ": " + c.reason + "\n";
    // Each of the four operations reports the same read error.
    EXPECT_EQ(r.err, line + line + line + line);
  }
  // The pipe is still a pipe and the big file keeps its size: nothing was written.
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_EQ(fs::file_size(big), 100u << 20);
}

// A file of bare line ends nearly as large as is read: its lines are
// visited in place, not copied one string each (which would take some
// 2 GiB), so the reader stays within a guard of 512 MiB.
TEST_F(HostsFile, MillionsOfEmptyLinesAreReadInPlace) {
  // 60 MiB of line breaks stays under the 64 MiB limit, so the file is read.
  std::string text(60u << 20, '\n');
  text += "127.0.0.1 a.test\n";
  sb.Write(hosts, text);
  auto r = sb.Run("prlimit", {"--as=536870912", "--", "timeout", "60", Program("zun-hostsfile-driver"), "exists",
                              "a.test", "--", "exists", "b.test", "--", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The last line maps a.test; list prints nothing because there is no block.
  EXPECT_EQ(r.out, "yes\nno\n");
}

// Start markers by the ten thousand (a file that a broken script kept
// appending to): removing a host reads the file once, not once per marker.
// The minute is a guard against a runaway, far above the time it takes.
TEST_F(HostsFile, StrayStartMarkersByTheThousandAreReadOnce) {
  std::string text = "127.0.0.1 localhost\n";
  for (int i = 0; i < 100000; ++i) text += "# >>> ZUN-HOSTS >>>\n";
  // The last of them starts a line that maps the host.
  text += "# >>> ZUN-HOSTS >>> 127.0.0.1 lost.test\n";
  sb.Write(hosts, text);
  // The second removal, of a host that is absent, adds no error line, and the file stays byte for
  // byte.
  auto r = sb.Run("timeout", {"60", Program("zun-hostsfile-driver"), "remove", "lost.test", "--", "remove", "b.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: cannot remove lost.test from " + hosts +
                       ": the line \"127.0.0.1 lost.test\" stays after a start marker whose block zun cannot rewrite "
                       "(its end marker is missing, or it is a second block); remove that line by hand\n");
  EXPECT_EQ(sb.Read(hosts), text);
}

TEST_F(HostsFile, MissingFile) {
  // Against a missing file only exists prints ("no"); list prints nothing and both removals
  // succeed without creating the file.
  EXPECT_EQ(run({"list", "--", "exists", "a.test", "--", "remove", "a.test", "--", "remove-all"}).out, "no\n");
  EXPECT_FALSE(fs::exists(hosts));
  ASSERT_EQ(run({"add", "a.test"}).status, 0);
  // A new file holds the block alone, with no blank line before it.
  EXPECT_EQ(sb.Read(hosts), "# >>> ZUN-HOSTS >>>\n127.0.0.1 a.test\n# <<< ZUN-HOSTS <<<\n");
}

TEST(HostsFileAsUser, RootOwnedFileIsWrittenThroughSudoAfterOneQuestion) {
  if (!CanRunAsTestUser()) GTEST_SKIP() << "needs root and the test account";
  Sandbox sb(kTestUser);
  std::string etc = sb.Path("etc");
  fs::create_directories(etc);
  std::string hosts = etc + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n";
  ASSERT_EQ(chown(etc.c_str(), 0, 0), 0);
  // Both the folder and the file belong to root, so the test user can replace neither without
  // elevation.
  ASSERT_EQ(chown(hosts.c_str(), 0, 0), 0);
  sb.env["ZUN_HOSTS_FILE"] = hosts;
  // Two adds in one run share a single consent question, answered with Enter.
  auto r = sb.Run(Program("zun-hostsfile-driver"), {"add", "a.test", "--", "add", "b.test"}, "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "zun needs to write " + hosts + " with elevated (sudo) privileges [Y/n]: ");
  EXPECT_EQ(sb.Read(hosts),
            "127.0.0.1 localhost\n\n# >>> ZUN-HOSTS >>>\n127.0.0.1 a.test\n127.0.0.1 b.test\n# <<< ZUN-HOSTS <<<\n");
  struct stat st {};
  stat(hosts.c_str(), &st);
  // A file written with elevation keeps mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto refused = sb.Run(Program("zun-hostsfile-driver"), {"remove", "a.test"}, "n\n");
  EXPECT_EQ(refused.status, 1);
  // Declining fails the write, and the file still holds a.test.
  EXPECT_TRUE(refused.err.ends_with("ERROR: cannot write " + hosts +
                                    ": elevation declined; cancelled (Re-run with sudo, or as a user that can sudo.)\n"))
      << refused.err;
  EXPECT_NE(sb.Read(hosts).find("a.test"), std::string::npos);
}

}  // namespace
}  // namespace zun::e2e
