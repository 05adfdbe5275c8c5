/*
 * Tests the pm2 output readers. parseJlist decodes "pm2 jlist" JSON into a map keyed by process
 * name, computing uptimes against a given clock value. A failure returns an error whose message
 * starts with "parsing pm2 jlist output: ". parsePM2List lists every process name, and zunPM2Names
 * narrows that list to names starting with "zun_". orphanPM2Names checks those names against the
 * store's records to find processes that have no matching service.
 */
#include <gtest/gtest.h>

#include "../testutil.h"
#include "pm2/pm2.h"

namespace zun::pm2 {
namespace {

using testutil::TempDir;
using testutil::writeText;

// A fixed "now" in milliseconds since the epoch, so computed uptimes are exact. For example, a
// start of kNow minus 5000 gives an uptime of 5000 ms.
constexpr int64_t kNow = 1'700'000'000'000;

// Keys that are not read, such as axm_options and unstable_restarts, are skipped. Uptime is kNow −
// 1699999995000 = 5000 ms. ExitCode stays nullopt when exit_code is absent and is 0 when it is
// written as 0, so a missing code and a zero code can be told apart. A missing log path or env
// port reads as "".
TEST(Jlist, DecodesTheFieldsAndIgnoresTheRest) {
  auto list = parseJlist(R"([
    {"pid": 4242, "name": "zun_com-example_api", "pm_id": 0,
     "pm2_env": {"status": "online", "pm_uptime": 1699999995000, "restart_time": 3,
                 "unstable_restarts": 0, "env": {"PORT": "3001"}, "axm_options": {},
                 "pm_err_log_path": "/home/u/.pm2/logs/zun-com-example-api-error.log"},
     "monit": {"memory": 52428800, "cpu": 1.5}},
    {"name": "zun_com-example_worker", "pid": 0,
     "pm2_env": {"status": "stopped", "pm_uptime": 1699999990000, "restart_time": 0, "exit_code": 0},
     "monit": {"memory": 0, "cpu": 0}}
  ])",
                         kNow);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const auto& api = list->at("zun_com-example_api");
  EXPECT_EQ(api.Name, "zun_com-example_api");
  EXPECT_EQ(api.PID, 4242);
  EXPECT_EQ(api.Status, "online");
  EXPECT_EQ(api.Uptime, std::chrono::milliseconds(5000));
  EXPECT_EQ(api.Restarts, 3);
  EXPECT_DOUBLE_EQ(api.CPUPercent, 1.5);
  EXPECT_EQ(api.MemoryBytes, 52428800);
  EXPECT_EQ(api.ErrLogPath, "/home/u/.pm2/logs/zun-com-example-api-error.log");
  EXPECT_EQ(api.EnvPort, "3001");
  EXPECT_EQ(list->at("zun_com-example_worker").Status, "stopped");
  EXPECT_EQ(list->at("zun_com-example_worker").ErrLogPath, "");
  EXPECT_EQ(list->at("zun_com-example_worker").EnvPort, "");
  EXPECT_EQ(api.ExitCode, std::nullopt);
  EXPECT_EQ(list->at("zun_com-example_worker").ExitCode, 0);
}

// The launch pm2 keeps: node's and the interpreter's arguments once each,
// the watch as pm2 writes it (a flag, or the paths watched) and the
// folder; a shape not expected is left out and the list still read.
TEST(Jlist, TheLaunchPM2Keeps) {
  // For "a", node_args and interpreter_args are merged. "--inspect-brk=…" appears in both but is
  // kept once, in first-seen order. A text interpreter_args is taken as one argument and not
  // split. A watch list sets Watch and fills WatchPaths, while true sets only the flag. For "d",
  // every value of an unexpected type is dropped, including 1 and "" in its array, and the list is
  // still read.
  auto list = parseJlist(R"([
    {"name": "a", "pm2_env": {"node_args": ["--inspect-brk=127.0.0.1:9229"],
                              "interpreter_args": ["--inspect-brk=127.0.0.1:9229", "--trace-warnings"],
                              "watch": true, "pm_cwd": "/srv/a"}},
    {"name": "b", "pm2_env": {"node_args": [], "watch": false, "pm_cwd": "/srv/b"}},
    {"name": "c", "pm2_env": {"interpreter_args": "-W error", "watch": ["lib", "conf"]}},
    {"name": "d", "pm2_env": {"node_args": 7, "interpreter_args": [1, ""], "watch": 3, "pm_cwd": 4}}
  ])",
                         kNow);
  ASSERT_TRUE(list) << list.error().Message();
  const auto& a = list->at("a");
  EXPECT_EQ(a.RuntimeArgs, (std::vector<std::string>{"--inspect-brk=127.0.0.1:9229", "--trace-warnings"}));
  EXPECT_TRUE(a.Watch);
  EXPECT_TRUE(a.WatchPaths.empty());
  EXPECT_EQ(a.Cwd, "/srv/a");
  EXPECT_TRUE(list->at("b").RuntimeArgs.empty());
  EXPECT_FALSE(list->at("b").Watch);
  EXPECT_EQ(list->at("c").RuntimeArgs, (std::vector<std::string>{"-W error"}));
  EXPECT_TRUE(list->at("c").Watch);
  EXPECT_EQ(list->at("c").WatchPaths, (std::vector<std::string>{"lib", "conf"}));
  EXPECT_TRUE(list->at("d").RuntimeArgs.empty());
  EXPECT_FALSE(list->at("d").Watch);
  EXPECT_EQ(list->at("d").Cwd, "");
}

// The environment is the operator's: a PORT of another type than text or
// a whole number is left out, and the list is still read.
TEST(Jlist, ThePortOfTheStartsEnvironment) {
  // A numeric PORT is turned into its decimal text, here "3007". A PORT array or an env that is
  // not an object leaves EnvPort empty. A PORT placed directly under pm2_env, as in "d", is not
  // used for EnvPort.
  auto list = parseJlist(R"([
    {"name": "a", "pm2_env": {"env": {"PORT": 3007}}},
    {"name": "b", "pm2_env": {"env": {"PORT": ["x"]}}},
    {"name": "c", "pm2_env": {"env": "none"}},
    {"name": "d", "pm2_env": {"PORT": "9", "env": {"OTHER": "1"}}}
  ])",
                         kNow);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->at("a").EnvPort, "3007");
  EXPECT_EQ(list->at("b").EnvPort, "");
  EXPECT_EQ(list->at("c").EnvPort, "");
  EXPECT_EQ(list->at("d").EnvPort, "");
}

// The environment pm2 gives the process: pm2_env's own variables (a
// start with --update-env leaves them there), its env's over them; only
// text values, only upper-case names at the top.
TEST(Jlist, TheEnvironmentPm2GivesTheProcess) {
  // For "a", the upper-case text keys directly under pm2_env are taken (PYTHONHOME, PORT "9",
  // HOME), while "status" is skipped. The env object then overrides them, so PORT becomes "3007"
  // and NODE_ENV is added. Its numeric N is dropped, unlike the numeric PORT that EnvPort accepts.
  // For "b", pm_cwd, Path2, the LIST array and an env that is not an object give an empty map, as
  // does a missing pm2_env.
  auto list = parseJlist(R"([
    {"name": "a", "pm2_env": {"PYTHONHOME": "/opt/python3.9", "status": "errored", "PORT": "9", "HOME": "/home/u",
                              "env": {"PORT": "3007", "NODE_ENV": "production", "N": 1}}},
    {"name": "b", "pm2_env": {"pm_cwd": "/srv", "Path2": "x", "LIST": ["x"], "env": "none"}},
    {"name": "c"}
  ])",
                         kNow);
  ASSERT_TRUE(list) << list.error().Message();
  const std::map<std::string, std::map<std::string, std::string>> want = {
      {"a", {{"PYTHONHOME", "/opt/python3.9"}, {"PORT", "3007"}, {"HOME", "/home/u"}, {"NODE_ENV", "production"}}},
      {"b", {}},
      {"c", {}},
  };
  for (const auto& [name, env] : want) EXPECT_EQ(list->at(name).Env, env) << name;
}

// A null value behaves like a missing key and leaves the zero value. A null element still counts
// as a process, with an empty name. A document that is just null, or an empty array, gives an
// empty map without an error.
TEST(Jlist, NullsAndMissingKeysLeaveZeroes) {
  auto list = parseJlist(R"([
    {"name": "a", "pid": null, "pm2_env": null, "monit": null},
    {"name": "b", "pm2_env": {"status": null, "pm_uptime": null}, "monit": {"cpu": null}},
    {"name": "c"},
    null
  ])",
                         kNow);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);  // the null element is a process without a name
  for (const char* name : {"a", "b", "c", ""}) {
    const auto& p = list->at(name);
    EXPECT_EQ(p.PID, 0) << name;
    EXPECT_EQ(p.Status, "") << name;
    EXPECT_EQ(p.Uptime.count(), 0) << name;
    EXPECT_EQ(p.Restarts, 0) << name;
    EXPECT_EQ(p.CPUPercent, 0) << name;
    EXPECT_EQ(p.MemoryBytes, 0) << name;
  }
  auto empty = parseJlist("null", kNow);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto none = parseJlist("[]", kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Entries are stored by name, so the later "x" with pid 3 overwrites the first, leaving two
// entries.
TEST(Jlist, ALaterDuplicateNameWins) {
  auto list = parseJlist(R"([{"name": "x", "pid": 1}, {"name": "y", "pid": 2}, {"name": "x", "pid": 3}])", kNow);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at("x").PID, 3);
}

// Uptime is kNow − pm_uptime only when the start is positive and lies before now; otherwise it is
// 0. So 0, −5, kNow and any future start all give 0. kNow−1 gives 1 ms, and kNow−90061000 gives
// 90061000 ms, which is 25 h 1 min 1 s.
TEST(Jlist, UptimeIsZeroUnlessTheStartLiesBeforeNow) {
  struct Case {
    std::string start;
    int64_t wantMs;
  };
  for (const auto& c : std::vector<Case>{{"0", 0},
                                         {"-5", 0},
                                         {std::to_string(kNow), 0},
                                         {std::to_string(kNow + 60000), 0},
                                         {std::to_string(kNow - 1), 1},
                                         {std::to_string(kNow - 90061000), 90061000}}) {
    auto list = parseJlist(R"([{"name": "p", "pm2_env": {"pm_uptime": )" + c.start + "}}]", kNow);
    ASSERT_TRUE(list) << c.start;
    EXPECT_EQ(list->at("p").Uptime.count(), c.wantMs) << c.start;
  }
}

// Any integer field fails on a fraction, even 12.0. It also fails on exponent form, where 1e12 is
// reported as 1000000000000.0, and past the int64 maximum, at 2^63. One bad element fails the
// whole list, even after a valid element such as "ok". Messages name the JSON kind, a number's
// value, the key and the declared type. An array element is named "[]" and the top level "list".
TEST(Jlist, AValueOfTheWrongTypeFailsTheWholeList) {
  struct Case {
    std::string text;
    std::string cause;
  };
  for (const auto& c : std::vector<Case>{
           // Fractions and exponents where integers are declared.
           {R"([{"name": "ok"}, {"name": "p", "pid": 12.5}])",
            "json: cannot unmarshal number 12.5 into field pid of type int64"},
           {R"([{"name": "p", "pid": 12.0}])", "json: cannot unmarshal number 12.0 into field pid of type int64"},
           {R"([{"name": "p", "pm2_env": {"restart_time": 1.5}}])",
            "json: cannot unmarshal number 1.5 into field restart_time of type int64"},
           {R"([{"name": "p", "pm2_env": {"pm_uptime": 1e12}}])",
            "json: cannot unmarshal number 1000000000000.0 into field pm_uptime of type int64"},
           {R"([{"name": "p", "monit": {"memory": 1024.5}}])",
            "json: cannot unmarshal number 1024.5 into field memory of type int64"},
           {R"([{"name": "p", "pid": 9223372036854775808}])",
            "json: cannot unmarshal number 9223372036854775808 into field pid of type int64"},
           // Other types.
           {R"([{"name": 7}])", "json: cannot unmarshal number into field name of type string"},
           {R"([{"name": "p", "pid": "12"}])", "json: cannot unmarshal string into field pid of type int64"},
           {R"([{"name": "p", "pm2_env": "online"}])", "json: cannot unmarshal string into field pm2_env of type object"},
           {R"([{"name": "p", "monit": {"cpu": "1"}}])", "json: cannot unmarshal string into field cpu of type float64"},
           {R"([5])", "json: cannot unmarshal number 5 into field [] of type object"},
           {R"({"name": "p"})", "json: cannot unmarshal object into field list of type array"},
       }) {
    auto list = parseJlist(c.text, kNow);
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error().Message(), "parsing pm2 jlist output: " + c.cause);
  }
  // pm2's daemon banner ahead of the JSON makes the text invalid. Only the message prefix is
  // checked, since the parse cause follows it.
  auto notJSON = parseJlist("[PM2] Spawning PM2 daemon\n[]", kNow);
  ASSERT_FALSE(notJSON);
  EXPECT_TRUE(notJSON.error().Message().starts_with("parsing pm2 jlist output: ")) << notJSON.error().Message();
  // A fraction where a floating-point number is declared is fine.
  auto cpu = parseJlist(R"([{"name": "p", "monit": {"cpu": 12.75, "memory": 3}}])", kNow);
  ASSERT_TRUE(cpu);
  EXPECT_DOUBLE_EQ(cpu->at("p").CPUPercent, 12.75);
}

// Names come back in list order. Empty names, null elements and objects without a name are
// skipped. zunPM2Names then keeps only names starting with "zun_", so pm2-logrotate is dropped.
TEST(ProcessNames, ListAndProgramNames) {
  const std::string text =
      R"([{"name": "zun_com-example_api"}, {"name": ""}, null, {"name": "pm2-logrotate"}, {"pid": 4},
          {"name": "zun_plain"}])";
  EXPECT_EQ(parsePM2List(text), (std::vector<std::string>{"zun_com-example_api", "pm2-logrotate", "zun_plain"}));
  EXPECT_EQ(zunPM2Names(text), (std::vector<std::string>{"zun_com-example_api", "zun_plain"}));
  // Anything but a JSON array of objects names nothing, so nothing is removed.
  for (const char* bad : {"", "not json", "{}", R"([{"name": "zun_a_b"}, 5])", R"([{"name": 5}])",
                          "[PM2] Spawning PM2 daemon\n[{\"name\": \"zun_a_b\"}]"}) {
    EXPECT_TRUE(parsePM2List(bad).empty()) << bad;
    EXPECT_TRUE(zunPM2Names(bad).empty()) << bad;
  }
}

// An orphan is a "zun_" process whose domain has no matching service. "gone" has no record in
// com-example, and net-other has no records at all. Services that exist, including the hyphenated
// my-app, are not orphans. A domain whose records fail to load, org-broken, keeps its processes.
// zun_plain, zun__x and "other" are never reported, while zun_Bad.Domain_x is. Unparseable text
// reports nothing.
TEST(ProcessNames, OrphansAreProgramProcessesWithoutAService) {
  TempDir dir;
  domainmodel::Store store(dir / "domains");
  ASSERT_FALSE(store.AddService("com-example", "api", "", 3000, "node", ""));
  ASSERT_FALSE(store.AddService("com-example", "my-app", "", 3001, "node", ""));
  writeText(store.ServicesPath("org-broken"), "{broken");
  const std::string text = R"([
    {"name": "zun_com-example_api"},
    {"name": "zun_com-example_gone"},
    {"name": "zun_com-example_my-app"},
    {"name": "zun_net-other_api"},
    {"name": "zun_org-broken_api"},
    {"name": "zun_plain"},
    {"name": "zun__x"},
    {"name": "other"},
    {"name": "zun_Bad.Domain_x"}
  ])";
  // A domain whose records cannot be read keeps its processes.
  EXPECT_EQ(orphanPM2Names(text, store),
            (std::vector<std::string>{"zun_com-example_gone", "zun_net-other_api", "zun_Bad.Domain_x"}));
  EXPECT_TRUE(orphanPM2Names("garbage", store).empty());
}

}  // namespace
}  // namespace zun::pm2
