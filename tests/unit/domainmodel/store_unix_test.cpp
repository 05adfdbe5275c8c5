/*
 * Tests the on-disk store of per-domain JSON records, rooted in a fresh temporary domains folder
 * for each test. It covers creating the three record files, adding services and hosts, moving a
 * host between services and putting it back, reading ports, decoding hand-written and damaged
 * records, and refusing names that would leave their folder. Results are checked through the
 * Store's getters and also by reading the saved files byte for byte, so formatting, key order and
 * file modes are part of the contract. Warnings go through the fixture's Warn hook into a vector.
 * It relies on POSIX calls: FIFOs, file-size limits and SIGXFSZ.
 */
#include "domainmodel/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "../testutil.h"

namespace zun::domainmodel {
namespace {

using testutil::readText;
using testutil::TempDir;
using testutil::writeText;

// Each test gets its own TempDir, Store and warnings vector, so no record or warning carries over
// between tests.
class StoreTest : public ::testing::Test {
 protected:
  // dir is declared before store, so it is built first and store's path can be computed from it
  // during member initialisation.
  TempDir dir;
  Store store{dir / "domains"};
  std::vector<std::string> warnings;
  void SetUp() override {
    // Collecting warnings instead of printing them lets a test assert on them; the corrupt-record
    // test clears the vector first.
    store.Warn = [this](const std::string& w) { warnings.push_back(w); };
  }
};

TEST_F(StoreTest, NewDomainFiles) {
  // Store calls return an Error that is false on success, so ASSERT_FALSE means the call worked.
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  EXPECT_EQ(readText(dir / "domains/com-example/services.config.json"),
            "{\n  \"domain\": \"com-example\",\n  \"services\": []\n}\n");
  EXPECT_EQ(readText(dir / "domains/com-example/databases.config.json"),
            "{\n  \"domain\": \"com-example\",\n  \"databases\": []\n}\n");
  EXPECT_EQ(readText(dir / "domains/com-example/backup.config.json"),
            "{\n"
            "  \"source\": {\n"
            "    \"enabled\": true,\n"
            "    \"retentionDays\": 0,\n"
            "    \"compression\": \"zip\",\n"
            "    \"useGitIgnore\": true,\n"
            "    \"include\": [],\n"
            "    \"exclude\": [\n"
            "      \".git\",\n"
            "      \".idea\",\n"
            "      \".vscode\",\n"
            "      \".DS_Store\",\n"
            "      \"Thumbs.db\"\n"
            "    ],\n"
            "    \"verifyAfterBackup\": true\n"
            "  },\n"
            "  \"database\": {\n"
            "    \"enabled\": true,\n"
            "    \"retentionDays\": 7,\n"
            "    \"compression\": \"gzip\",\n"
            "    \"excludeSystemDatabase\": true,\n"
            "    \"verifyAfterBackup\": true\n"
            "  }\n"
            "}\n");
  // Existing files are never rewritten.
  writeText(dir / "domains/com-example/backup.config.json", "{\"database\": {\"retentionDays\": 30}}");
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  // Loading lays the partial file over the defaults: retentionDays comes from the file, and the
  // five default excludes stay.
  auto backup = store.LoadBackupConfig("com-example");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->Database.RetentionDays, 30);
  EXPECT_EQ(backup->Source.Exclude.size(), 5u);  // absent keys keep their defaults
  // An invalid slug is refused with the shared slug message instead of creating a folder.
  EXPECT_EQ(store.MakeDomainFiles("Example").Message(),
            "invalid slug 'Example'. Use lowercase a-z, 0-9 and hyphen only");
}

// The services record holds the services' environment; every save makes it
// private again, whatever it was. The other records keep their mode.
TEST_F(StoreTest, ServicesRecordIsPrivateOnEverySave) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  std::string services = dir / "domains/com-example/services.config.json";
  std::string databases = dir / "domains/com-example/databases.config.json";
  // The fresh services record is 0600. Masking with perms::all removes the file-type bits before
  // comparing.
  EXPECT_EQ(fs::status(services).permissions() & fs::perms::all, fs::perms(0600));
  // Both files are loosened first, so the test shows that a save resets services but leaves
  // databases at 0640.
  fs::permissions(services, fs::perms(0644));
  fs::permissions(databases, fs::perms(0640));
  // The smallest add: no host, port 0, static. It still rewrites the services record.
  ASSERT_FALSE(store.AddService("com-example", "app", "", 0, "static", ""));
  ASSERT_FALSE(store.SaveDatabases(DatabasesConfig{"com-example", {}}));
  EXPECT_EQ(fs::status(services).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(databases).permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(StoreTest, AddServiceRecordsByType) {
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  // node with port 3001 gets pm2 and port in its runtime, entry app.js, and env NODE_ENV plus PORT
  // as a string. php keeps no port or env even though 4000 was passed. static records neither an
  // entry point nor env.
  ASSERT_FALSE(store.AddService("com-example", "app", "app.example.com", 3001, "node", ""));
  ASSERT_FALSE(store.AddService("com-example", "site", "", 4000, "php", ""));
  ASSERT_FALSE(store.AddService("com-example", "files", "", 0, "static", ""));
  EXPECT_EQ(readText(store.ServicesPath("com-example")),
            "{\n"
            "  \"domain\": \"com-example\",\n"
            "  \"services\": [\n"
            "    {\n"
            "      \"name\": \"app\",\n"
            "      \"enabled\": true,\n"
            "      \"type\": \"node\",\n"
            "      \"hosts\": [\n"
            "        \"app.example.com\"\n"
            "      ],\n"
            "      \"publicPath\": \"public\",\n"
            "      \"documentRoot\": \"public\",\n"
            "      \"runtime\": {\n"
            "        \"node\": true,\n"
            "        \"go\": false,\n"
            "        \"python\": false,\n"
            "        \"php\": false,\n"
            "        \"pm2\": true,\n"
            "        \"systemd\": false,\n"
            "        \"port\": true\n"
            "      },\n"
            "      \"port\": 3001,\n"
            "      \"entryPoint\": \"app.js\",\n"
            "      \"env\": {\n"
            "        \"NODE_ENV\": \"production\",\n"
            "        \"PORT\": \"3001\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"site\",\n"
            "      \"enabled\": true,\n"
            "      \"type\": \"php\",\n"
            "      \"hosts\": [],\n"
            "      \"publicPath\": \"public\",\n"
            "      \"documentRoot\": \"public\",\n"
            "      \"runtime\": {\n"
            "        \"node\": false,\n"
            "        \"go\": false,\n"
            "        \"python\": false,\n"
            "        \"php\": true,\n"
            "        \"pm2\": false,\n"
            "        \"systemd\": false,\n"
            "        \"port\": false\n"
            "      },\n"
            "      \"entryPoint\": \"public/index.php\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"files\",\n"
            "      \"enabled\": true,\n"
            "      \"type\": \"static\",\n"
            "      \"hosts\": [],\n"
            "      \"publicPath\": \"public\",\n"
            "      \"documentRoot\": \"public\",\n"
            "      \"runtime\": {\n"
            "        \"node\": false,\n"
            "        \"go\": false,\n"
            "        \"python\": false,\n"
            "        \"php\": false,\n"
            "        \"pm2\": false,\n"
            "        \"systemd\": false,\n"
            "        \"port\": false\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
  std::string before = readText(store.ServicesPath("com-example"));
  // A duplicate name is refused, and the file stays byte-identical.
  EXPECT_EQ(store.AddService("com-example", "app", "", 1, "go", "").Message(), "service already exists: com-example/app");
  EXPECT_EQ(readText(store.ServicesPath("com-example")), before);
  EXPECT_TRUE(store.ServiceExists("com-example", "site"));
  EXPECT_FALSE(store.ServiceExists("com-example", "nope"));
  // A static service has an empty entry point, and an unknown service reads as static instead of
  // failing.
  EXPECT_EQ(store.GetServiceEntryPoint("com-example", "files"), "");
  EXPECT_EQ(store.GetServiceType("com-example", "nope"), "static");
}

TEST_F(StoreTest, NamesThatWouldLeaveTheirFolderAreRefused) {
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  ASSERT_FALSE(store.AddService("com-example", "app", "", 0, "static", ""));
  // A service name or host that would reach outside the domain folder is refused with a true
  // Error.
  EXPECT_TRUE(store.AddService("com-example", "../x", "", 0, "static", ""));
  EXPECT_TRUE(store.AddService("com-example", "ok", "../evil", 0, "static", ""));
  // A slash, a parent reference, a newline followed by a second hosts-style line, or an empty host
  // is each refused.
  for (const char* host : {"../x.test", "a/b.test", "x.test\n127.0.0.1 evil.test", ""}) {
    Error err = store.AddHostToService("com-example", "app", host);
    EXPECT_TRUE(err) << host;
  }
  EXPECT_FALSE(store.AddHostToService("com-example", "app", "app.example.com"));
  // A domain named ../etc neither loads nor saves.
  EXPECT_FALSE(store.LoadServices("../etc"));
  EXPECT_TRUE(store.SaveServices(ServicesConfig{"../etc", {}}));
  // Only the accepted host reached app, and the refused service ok was never added.
  auto c = store.LoadServices("com-example");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Services.size(), 1u);
  EXPECT_EQ(c->Services[0].Hosts, std::vector<std::string>{"app.example.com"});
}

TEST_F(StoreTest, HostsAreAddedOnceAndRemovedEverywhere) {
  ASSERT_FALSE(store.MakeDomainFiles("com-a"));
  ASSERT_FALSE(store.MakeDomainFiles("com-b"));
  ASSERT_FALSE(store.AddService("com-b", "x", "same.test", 0, "static", ""));
  // same.test is now in both domains. ResolveHost still reports com-a/y, though com-b/x recorded
  // it first.
  ASSERT_FALSE(store.AddService("com-a", "y", "same.test", 0, "static", ""));
  std::string before = readText(store.ServicesPath("com-a"));
  // Adding a host the service already has is a no-op, and the file stays byte-identical.
  ASSERT_FALSE(store.AddHostToService("com-a", "y", "same.test"));
  EXPECT_EQ(readText(store.ServicesPath("com-a")), before);
  EXPECT_EQ(store.AddHostToService("com-a", "nope", "h.test").Message(), "service not found: com-a/nope");
  auto resolved = store.ResolveHost("same.test");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, "com-a/y");
  // One host whatever its letter case: found, spelled as recorded, never
  // added twice, removed everywhere.
  EXPECT_EQ(store.ResolveHost("SAME.test").value(), "com-a/y");
  // HostSpelling returns the spelling as recorded, or an empty string when no service has the
  // host.
  EXPECT_EQ(store.HostSpelling("Same.Test").value(), "same.test");
  EXPECT_EQ(store.HostSpelling("other.test").value(), "");
  ASSERT_FALSE(store.AddHostToService("com-a", "y", "Same.Test"));
  EXPECT_EQ(readText(store.ServicesPath("com-a")), before);
  // Hosts entries naming same.test and kept.test are recorded, so the test can show that removal
  // drops only the entry for the removed host.
  ASSERT_FALSE(store.SetServiceDomainMetadata("com-b", "x", "local", "127.0.0.1 same.test"));
  ASSERT_FALSE(store.SetServiceDomainMetadata("com-b", "x", "local", "127.0.0.1 kept.test"));
  // Removal ignores case and reaches every domain, not only the one that resolved first.
  ASSERT_FALSE(store.RemoveHostFromServices("SAME.TEST"));
  EXPECT_EQ(store.ResolveHost("same.test").value(), "");
  EXPECT_EQ(store.LoadServices("com-b")->FindService("x")->HostsEntries,
            std::vector<std::string>{"127.0.0.1 kept.test"});
  // Targets come back as sorted domain/service pairs; both services remain after losing the host.
  EXPECT_EQ(store.ListServiceTargets().value(), (std::vector<std::string>{"com-a/y", "com-b/x"}));
}

TEST_F(StoreTest, AHostMovesAndComesBackInPlace) {
  ASSERT_FALSE(store.MakeDomainFiles("com-a"));
  ASSERT_FALSE(store.MakeDomainFiles("com-b"));
  ASSERT_FALSE(store.AddService("com-a", "x", "first.test", 0, "static", ""));
  ASSERT_FALSE(store.AddService("com-a", "y", "", 0, "static", ""));
  ASSERT_FALSE(store.AddService("com-b", "z", "move.test", 0, "static", ""));
  // com-a/x gets MOVE.test in upper case between two other hosts, while com-b/z already has
  // move.test and then gains after.test. The host sits in two services with different spellings
  // and positions.
  for (const char* h : {"MOVE.test", "last.test"}) ASSERT_FALSE(store.AddHostToService("com-a", "x", h));
  ASSERT_FALSE(store.AddHostToService("com-b", "z", "after.test"));
  // Hosts entries recorded for the host go and come back with it.
  for (const char* h : {"first.test", "Move.Test", "last.test"}) {
    // Each host of com-a/x gets its own hosts entry, so the test can check that only the entry for
    // the moved host goes with it.
    ASSERT_FALSE(store.SetServiceDomainMetadata("com-a", "x", "local", std::string("127.0.0.1 ") + h));
  }
  // Both files are snapshotted so the final put-back can be compared with them byte for byte.
  std::string a = readText(store.ServicesPath("com-a")), b = readText(store.ServicesPath("com-b"));

  // Taking move.test for com-a/y strips it, in any letter case, from both other services. It
  // returns two taken records, which PutHostBack uses later.
  auto taken = store.TakeHostFromOtherServices("move.test", "com-a", "y");
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(taken->size(), 2u);
  // The remaining hosts and hosts entries keep their order after the middle one is removed.
  EXPECT_EQ(store.ListHostsForService("com-a", "x").value(), (std::vector<std::string>{"first.test", "last.test"}));
  EXPECT_EQ(store.LoadServices("com-a")->FindService("x")->HostsEntries,
            (std::vector<std::string>{"127.0.0.1 first.test", "127.0.0.1 last.test"}));
  EXPECT_EQ(store.ListHostsForService("com-b", "z").value(), std::vector<std::string>{"after.test"});
  EXPECT_EQ(store.ResolveHost("move.test").value(), "");
  // The service it moves to keeps what it has.
  ASSERT_FALSE(store.AddHostToService("com-a", "y", "move.test"));
  // Once com-a/y owns the host, a second take removes nothing and returns an empty list.
  EXPECT_TRUE(store.TakeHostFromOtherServices("move.test", "com-a", "y")->empty());
  EXPECT_EQ(store.ResolveHost("move.test").value(), "com-a/y");

  // After removing the host, PutHostBack with what was taken restores both files byte for byte:
  // position, spelling and hosts entries.
  ASSERT_FALSE(store.RemoveHostFromServices("move.test"));
  ASSERT_FALSE(store.PutHostBack(*taken));
  EXPECT_EQ(readText(store.ServicesPath("com-a")), a);
  EXPECT_EQ(readText(store.ServicesPath("com-b")), b);
}

// A move that stops at a record it cannot read puts back what it took; when
// that fails too, both failures are told (the host is missing from a record).
TEST_F(StoreTest, AHostThatCannotBePutBackIsReported) {
  ASSERT_FALSE(store.MakeDomainFiles("com-a"));
  ASSERT_FALSE(store.AddService("com-a", "x", "move.test", 0, "static", ""));
  ASSERT_FALSE(store.MakeDomainFiles("com-c"));
  ASSERT_FALSE(store.AddService("com-c", "y", "", 0, "static", ""));
  // A directory where com-b's record belongs makes the move fail at com-b after it has already
  // taken the host from com-a.
  std::filesystem::create_directories(dir / "domains/com-b/services.config.json");
  std::string before = readText(store.ServicesPath("com-a"));
  // Files no larger than com-a's record without the host: taking it is
  // written, putting it back is not ("file too large").
  auto without = store.LoadServices("com-a").value();
  // The loaded copy without the host has exactly the size that com-a's record will have once the
  // host is taken.
  without.Services[0].Hosts.clear();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // A limit one byte above that text lets the stripped record be written. The longer record with
  // the host is refused, and the limit applies to every file this process writes.
  limited.rlim_cur = jsonio::Marshal(ToJSON(without)).size() + 1;
  // With SIGXFSZ ignored, an oversized write fails with "file too large" instead of killing the
  // test process.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto taken = store.TakeHostFromOtherServices("move.test", "com-c", "y");
  // Limit and handler are restored at once, before any ASSERT can return early and leave them in
  // force.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  // The message starts with com-b's read failure and then adds the put-back failure; the host is
  // now in no service.
  ASSERT_FALSE(taken);
  std::string msg = taken.error().Message();
  EXPECT_TRUE(msg.starts_with("services.config.json for domain com-b: ")) << msg;
  EXPECT_NE(msg.find("; move.test could not be put back where it was taken from: "), std::string::npos) << msg;
  EXPECT_NE(msg.find("file too large"), std::string::npos) << msg;
  // The host is gone from com-a/x, since putting it back failed.
  EXPECT_EQ(store.ListHostsForService("com-a", "x").value(), std::vector<std::string>{});
  // Without the limit the host goes back where it was.
  ASSERT_FALSE(store.AddHostToService("com-a", "x", "move.test"));
  // Without the limit the move still stops at com-b, but the put-back succeeds. No put-back text
  // appears, and com-a matches its earlier snapshot.
  auto again = store.TakeHostFromOtherServices("move.test", "com-c", "y");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().find("put back"), std::string::npos) << again.error().Message();
  EXPECT_EQ(readText(store.ServicesPath("com-a")), before);
}

TEST_F(StoreTest, PortsFromRecordAndEnvironment) {
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  // A hand-written record that covers port 0, an unparseable PORT, a zero PORT, no port at all,
  // and a port field next to a padded PORT.
  writeText(store.ServicesPath("com-example"),
            R"({"domain":"com-example","services":[
              {"name":"a","port":0,"env":{"PORT":"8080"}},
              {"name":"b","env":{"PORT":"abc"}},
              {"name":"c","env":{"PORT":"0"}},
              {"name":"d"},
              {"name":"e","port":5000,"env":{"PORT":" +7000x"}}]})");
  // With port 0, a positive integer PORT in env is used. A non-numeric PORT, a zero PORT or no
  // port gives 3000. A non-zero port field beats env, so e reads 5000.
  EXPECT_EQ(store.GetServicePort("com-example", "a").value(), 8080);
  EXPECT_EQ(store.GetServicePort("com-example", "b").value(), 3000);
  EXPECT_EQ(store.GetServicePort("com-example", "c").value(), 3000);
  EXPECT_EQ(store.GetServicePort("com-example", "d").value(), 3000);
  EXPECT_EQ(store.GetServicePort("com-example", "e").value(), 5000);
  EXPECT_EQ(store.GetServicePort("com-example", "z").error().Message(), "service not found: com-example/z");
  // ConfiguredPorts collects both the port field and env PORT. e gives 5000, and 7000 from "
  // +7000x", whose space, plus sign and trailing letter are tolerated here. The 3000 fallback is
  // never counted.
  EXPECT_EQ(store.ConfiguredPorts().value(), (std::set<int>{5000, 7000, 8080}));
  EXPECT_EQ(store.ServicesWithPort(7000).value(), std::vector<std::string>{"com-example/e"});
  EXPECT_EQ(store.ServicesWithPort(8080).value(), std::vector<std::string>{"com-example/a"});
  // The 3000 fallback is not a configured port, so no service claims it.
  EXPECT_TRUE(store.ServicesWithPort(3000).value().empty());
}

TEST_F(StoreTest, HandWrittenRecordsKeysIgnoringCaseAndUnknownKeysDropped) {
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  writeText(store.ServicesPath("com-example"),
            R"({"Domain":"other","Services":[{"Name":"web","TYPE":"static","Hosts":["a.test"],"extra":1,
               "Runtime":{"PHP":true}}]})");
  auto c = store.LoadServices("com-example");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Domain, "com-example");  // the folder decides
  ASSERT_EQ(c->Services.size(), 1u);
  EXPECT_EQ(c->Services[0].Name, "web");
  EXPECT_EQ(c->Services[0].Type, "static");
  // Nested keys inside runtime match ignoring case too.
  EXPECT_TRUE(c->Services[0].Runtime.PHP);
  // Saving writes only known keys, in lowercase, so extra disappears and domain takes the folder's
  // name.
  ASSERT_FALSE(store.SaveServices(*c));
  std::string saved = readText(store.ServicesPath("com-example"));
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_NE(saved.find("\"domain\": \"com-example\""), std::string::npos);
}

TEST_F(StoreTest, DecodingFollowsTheRecordRules) {
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  // Every load error carries this prefix, which names the file and the domain.
  const std::string prefix = "services.config.json for domain com-example: ";
  // The deep runtime case never closes its objects. The depth error is reported instead of a
  // truncation error, so depth is checked while descending.
  auto repeat = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  // Int fields need integer literals that fit an int. 4294967297 is 2^32 + 1. 3000.0 and 1e3 are
  // refused although whole numbers, the latter reported as 1000.0, while -1 loads.
  struct Case {
    std::string doc;
    std::string err;  // empty: loads
    std::function<void(const ServicesConfig&)> check;
  } cases[] = {
      {"null", "", [](const ServicesConfig& c) { EXPECT_TRUE(c.Services.empty()); }},
      {R"({"services": null})", "", [](const ServicesConfig& c) { EXPECT_TRUE(c.Services.empty()); }},
      {R"({"services": [{"name": "a", "port": 4294967297}]})",
       "json: cannot unmarshal number 4294967297 into field port of type int", nullptr},
      {R"({"services": [{"name": "a", "port": 3000.0}]})",
       "json: cannot unmarshal number 3000.0 into field port of type int", nullptr},
      {R"({"services": [{"name": "a", "port": 1e3}]})",
       "json: cannot unmarshal number 1000.0 into field port of type int", nullptr},
      {R"({"services": [{"name": "a", "port": -1}]})", "",
       [](const ServicesConfig& c) { EXPECT_EQ(c.Services.at(0).Port, -1); }},
      {R"({"services": [{"name": "a", "Name": "b", "PORT": 1, "port": 2}]})", "",
       [](const ServicesConfig& c) {
         // Of keys that match one field ignoring case, the last one in the document wins.
         EXPECT_EQ(c.Services.at(0).Name, "b");
         EXPECT_EQ(c.Services.at(0).Port, 2);
       }},
      {R"({"services": [{"Name": "b", "name": "a", "hosts": ["x.test"], "Hosts": null}]})", "",
       [](const ServicesConfig& c) {
         EXPECT_EQ(c.Services.at(0).Name, "a");
         // A later null clears what an earlier key of the same field set.
         EXPECT_TRUE(c.Services.at(0).Hosts.empty());
       }},
      {R"({"services": [{"name": "a", "env": {"PORT": "1", "EMPTY": null, "PORT": "2"}}]})", "",
       [](const ServicesConfig& c) {
         // A repeated env key keeps its last value, and a null value loads as an empty string.
         EXPECT_EQ(c.Services.at(0).Env, (std::map<std::string, std::string>{{"EMPTY", ""}, {"PORT", "2"}}));
       }},
      {R"({"services": [{"name": "a", "env": null}]})", "",
       [](const ServicesConfig& c) { EXPECT_TRUE(c.Services.at(0).Env.empty()); }},
      {"true", "json: cannot unmarshal bool into services record", nullptr},
      {"[]", "json: cannot unmarshal array into services record", nullptr},
      {std::string(200000, '[') + std::string(200000, ']'), "parse error: nested deeper than 500 levels", nullptr},
      {R"({"services": [{"name": "a", "runtime": )" + repeat(R"({"a": )", 1000),
       "parse error: nested deeper than 500 levels", nullptr},
  };
  for (const auto& c : cases) {
    writeText(store.ServicesPath("com-example"), c.doc);
    auto loaded = store.LoadServices("com-example");
    if (!c.err.empty()) {
      // Only the first 80 characters of the document are printed, so the 400000-byte case stays
      // readable.
      ASSERT_FALSE(loaded) << c.doc.substr(0, 80);
      EXPECT_EQ(loaded.error().Message(), prefix + c.err);
      // Error cases have a null check, so they must leave here before it is called.
      continue;
    }
    ASSERT_TRUE(loaded) << c.doc.substr(0, 80) << ": " << loaded.error().Message();
    // Every successful load takes Domain from the folder, even for a null document.
    EXPECT_EQ(loaded->Domain, "com-example");
    c.check(*loaded);
  }
}

TEST_F(StoreTest, NullAndNumbersInTheOtherRecords) {
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  writeText(store.DatabasesPath("com-example"), "null");
  auto dbs = store.LoadDatabases("com-example");
  ASSERT_TRUE(dbs) << dbs.error().Message();
  EXPECT_TRUE(dbs->Databases.empty());

  writeText(store.BackupConfigPath("com-example"), "null");
  auto backup = store.LoadBackupConfig("com-example");
  ASSERT_TRUE(backup) << backup.error().Message();
  // A null backup document loads as the complete default config, compared through its JSON form.
  EXPECT_EQ(ToJSON(*backup), ToJSON(DefaultBackupConfig()));

  writeText(store.BackupConfigPath("com-example"),
            R"({"source": {"exclude": null, "include": ["a"]}, "database": {"retentionDays": 30}})");
  backup = store.LoadBackupConfig("com-example");
  ASSERT_TRUE(backup) << backup.error().Message();
  // An explicit null exclude empties the list; a missing key would keep the five defaults.
  EXPECT_TRUE(backup->Source.Exclude.empty());
  EXPECT_EQ(backup->Source.Include, std::vector<std::string>{"a"});
  EXPECT_EQ(backup->Database.RetentionDays, 30);

  // A fraction in an int field fails the whole backup record, naming file, domain and field.
  writeText(store.BackupConfigPath("com-example"), R"({"database": {"retentionDays": 7.5}})");
  backup = store.LoadBackupConfig("com-example");
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().Message(), "backup.config.json for domain com-example: json: cannot unmarshal number 7.5 "
                                      "into field retentionDays of type int");
}

TEST_F(StoreTest, OnlyRegularRecordFilesOfBoundedSizeAreRead) {
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  std::string path = store.ServicesPath("com-example");
  const std::string prefix = "services.config.json for domain com-example: ";
  auto load = [&] { return store.LoadServices("com-example"); };

  std::filesystem::remove(path);
  // The record is replaced by a FIFO, which a plain read would block on; it is refused as not a
  // regular file.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ASSERT_FALSE(load());
  EXPECT_EQ(load().error().Message(), prefix + "read " + path + ": not a regular file");

  std::filesystem::remove(path);
  // A symlink to /dev/zero, which reads without end, is refused with the same message.
  std::filesystem::create_symlink("/dev/zero", path);
  ASSERT_FALSE(load());
  EXPECT_EQ(load().error().Message(), prefix + "read " + path + ": not a regular file");

  std::filesystem::remove(path);
  {
    std::ofstream out(path);
    // 16 << 20 is 16 MiB of padding alone, so the file is just over the bound.
    out << R"({"domain": "com-example", "services": [], "pad": ")" << std::string(16 << 20, 'x') << R"("})";
  }
  ASSERT_FALSE(load());
  EXPECT_EQ(load().error().Message(), prefix + "read " + path + ": larger than 16 MiB");

  // Just under the bound still loads.
  {
    std::ofstream out(path);
    // The JSON around the padding takes 52 bytes, so 100 bytes less padding keeps the file just
    // under 16 MiB.
    out << R"({"domain": "com-example", "services": [], "pad": ")" << std::string((16 << 20) - 100, 'x') << R"("})";
  }
  EXPECT_TRUE(load());
}

TEST_F(StoreTest, CorruptRecordsFailTheirDomainAndAreReportedInListings) {
  ASSERT_FALSE(store.MakeDomainFiles("com-good"));
  ASSERT_FALSE(store.AddService("com-good", "app", "good.test", 0, "static", ""));
  ASSERT_FALSE(store.MakeDomainFiles("com-bad"));
  // Empty text, truncated JSON, a top-level array and a numeric name each fail with the file
  // prefix. AddService reports that same error instead of overwriting the record.
  for (const char* bad : {"", "{\"domain\": \"com-bad\", \"serv", "[1,2]", R"({"services":[{"name":5}]})"}) {
    writeText(store.ServicesPath("com-bad"), bad);
    auto c = store.LoadServices("com-bad");
    ASSERT_FALSE(c) << bad;
    EXPECT_TRUE(c.error().Message().starts_with("services.config.json for domain com-bad: ")) << c.error().Message();
    EXPECT_EQ(store.AddService("com-bad", "x", "", 0, "static", "").Message(), c.error().Message());
  }
  warnings.clear();
  // Listing skips the bad domain, returns the good one, and warns once with the bad record's path.
  auto all = store.ListAllServices();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Domain, "com-good");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("skipping domain com-bad (" + store.ServicesPath("com-bad") + "): ")) << warnings[0];
  // A corrupt record may hold the host or port being checked.
  EXPECT_FALSE(store.ResolveHost("good.test"));
  // These lookups across all domains fail instead of skipping the bad one, even though good.test
  // sits in a readable domain.
  EXPECT_FALSE(store.ConfiguredPorts());
  EXPECT_TRUE(store.RemoveHostFromServices("good.test"));
}

TEST_F(StoreTest, MissingFilesAndListing) {
  // Before the domains folder exists, listing returns an empty list instead of an error.
  EXPECT_EQ(store.ListDomains().value(), std::vector<std::string>{});
  std::filesystem::create_directories(dir / "domains/b-dom");
  std::filesystem::create_directories(dir / "domains/a-dom");
  writeText(dir / "domains/file.txt", "x");
  std::filesystem::create_directory_symlink(dir / "domains/a-dom", dir / "domains/link");
  // Only real directories count: the plain file and the directory symlink are left out. Names come
  // back sorted although b-dom was created first.
  EXPECT_EQ(store.ListDomains().value(), (std::vector<std::string>{"a-dom", "b-dom"}));
  // A folder without a services file loads as an empty record named after the folder, and an
  // unknown service has no hosts.
  auto c = store.LoadServices("a-dom");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Domain, "a-dom");
  EXPECT_TRUE(c->Services.empty());
  EXPECT_EQ(store.ListHostsForService("a-dom", "x").value(), std::vector<std::string>{});
}

TEST_F(StoreTest, MetadataAndPhpFields) {
  ASSERT_FALSE(store.MakeDomainFiles("com-example"));
  ASSERT_FALSE(store.AddService("com-example", "app", "", 0, "php", ""));
  ASSERT_FALSE(store.SetServiceDomainMetadata("com-example", "app", "public", ""));
  // The repeated metadata call with the same hosts entry leaves one copy, and the domain type
  // still reads public after the later local calls.
  ASSERT_FALSE(store.SetServiceDomainMetadata("com-example", "app", "local", "127.0.0.1 app.test"));
  ASSERT_FALSE(store.SetServiceDomainMetadata("com-example", "app", "local", "127.0.0.1 app.test"));
  EXPECT_EQ(store.ServiceDomainType("com-example", "app"), "public");
  auto c = store.LoadServices("com-example");
  EXPECT_EQ(c->Services[0].HostsEntries, std::vector<std::string>{"127.0.0.1 app.test"});
  // The PHP-FPM version and pool group are written to the record; ClearServicePHPFPM removes the
  // keys from the file altogether.
  ASSERT_FALSE(store.SetServicePHPFPM("com-example", "app", "8.2", "zun_g"));
  EXPECT_EQ(store.GetServicePHPVersion("com-example", "app"), "8.2");
  EXPECT_NE(readText(store.ServicesPath("com-example")).find("\"phpPoolGroup\": \"zun_g\""), std::string::npos);
  ASSERT_FALSE(store.ClearServicePHPFPM("com-example", "app"));
  EXPECT_EQ(readText(store.ServicesPath("com-example")).find("phpVersion"), std::string::npos);
  EXPECT_EQ(store.SetServicePHPFPM("com-example", "x", "8.2", "g").Message(), "service not found: com-example/x");
  ASSERT_FALSE(store.RemoveService("com-example", "app"));
  // Removing a service that is already gone succeeds too.
  ASSERT_FALSE(store.RemoveService("com-example", "app"));
  EXPECT_FALSE(store.ServiceExists("com-example", "app"));
}

}  // namespace
}  // namespace zun::domainmodel
