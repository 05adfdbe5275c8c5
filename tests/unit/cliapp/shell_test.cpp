/*
 * Checks cliapp's command-line helpers through what they print and return: flag and
 * positional-argument parsing, the yes/no and free-text prompts, the escaping of warning and error
 * lines, the reporter's text and JSON forms, the size, percent and uptime formatters, and the
 * per-command gate predicates. The prompt tests build an App through Harness, which feeds a fixed
 * string as standard input and captures both output streams. Each prompt case therefore asserts
 * both the answer returned and the exact prompt text written to the error stream. Reporter and
 * formatter tests call a reporter or free functions directly over a StringWriter.
 */
#include <gtest/gtest.h>

#include "../testutil.h"
#include "cliapp/app.h"

namespace zun::cliapp {
namespace {

using testutil::ScopedEnv;

// An App over in-memory streams with the given standard input.
struct Harness {
  // app is given the addresses of out, err and in, so those three must be declared above it:
  // members are built in declaration order, and moving app higher would hand it pointers to
  // streams not yet constructed.
  explicit Harness(std::string input) : in(std::move(input)), app(config::Config{}, &out, &err, &in) {}
  osutil::StringWriter out, err;
  osutil::LineReader in;
  App app;
};

TEST(Flags, ParseGetHasAny) {
  // The expectations below show these rules. Only words starting with two dashes become flags, so
  // -y and - add nothing. A word with = stores a value but does not count for Has. A repeated key
  // keeps its last value. ---odd yields the key -odd. --empty= stores an empty value, which
  // differs from a missing key.
  flags f = parseFlags({"host", "--json=x", "-y", "--yes", "--target=a=b", "---odd", "--empty=", "-", "--target=c"});
  EXPECT_FALSE(f.Has("json"));
  EXPECT_EQ(f.Get("json", "d"), "x");
  EXPECT_TRUE(f.Has("yes"));
  EXPECT_FALSE(f.Has("y"));
  EXPECT_EQ(f.Get("target", ""), "c");
  EXPECT_TRUE(f.Has("-odd"));
  EXPECT_EQ(f.Get("empty", "d"), "");
  EXPECT_EQ(f.Get("missing", "d"), "d");
  EXPECT_TRUE(f.Any());
  // Any stays false when the only dash words carry a single dash.
  EXPECT_FALSE(parseFlags({"a", "-b"}).Any());
  // A bare -- is recorded as a flag with an empty name rather than acting as an end-of-flags
  // marker.
  flags dash = parseFlags({"--"});
  EXPECT_TRUE(dash.Has(""));
  EXPECT_TRUE(dash.Any());
}

TEST(Flags, PositionalArg) {
  // The first word not starting with two dashes is returned, so a lone - counts as positional;
  // with none, the result is empty.
  EXPECT_EQ(positionalArg({"--skip-if-busy", "app.example.com"}), "app.example.com");
  EXPECT_EQ(positionalArg({"-", "x"}), "-");
  EXPECT_EQ(positionalArg({"--a", "--b=c"}), "");
  EXPECT_EQ(positionalArg({}), "");
}

TEST(Prompts, AnswersAndEndOfInput) {
  struct Case {
    std::string input;
    bool yesDefaultNo, yesDefaultYes;
  } cases[] = {
      {"", false, true},        {"\n", false, true},       {"y\n", true, true},        {"YES\n", true, true},
      {"  yes \r\n", true, true}, {"n\n", false, false},   {"no\n", false, false},     {"maybe\n", false, false},
      {"Y", true, true},
  };
  // Empty input and a blank line both take the default. Answers are trimmed of spaces and \r and
  // matched without regard to case against y and yes. Anything else, maybe included, means no even
  // when yes is the default, and a last line with no newline is still read.
  for (const auto& c : cases) {
    // A fresh Harness is built for each call because reading consumes the input; the prompt goes
    // to standard error, with the default shown in capitals.
    Harness h1(c.input);
    EXPECT_EQ(h1.app.confirmYesDefaultNo("Go on?"), c.yesDefaultNo) << c.input;
    EXPECT_EQ(h1.err.str(), "Go on? [y/N]: ");
    Harness h2(c.input);
    EXPECT_EQ(h2.app.confirmYesDefaultYes("Go on?"), c.yesDefaultYes) << c.input;
    EXPECT_EQ(h2.err.str(), "Go on? [Y/n]: ");
  }
}

TEST(Prompts, PromptAndDefault) {
  // Each prompt reads and trims one line. An empty line and end of input both return the default,
  // which is why the last two calls give 3000.
  Harness h("  first answer \nsecond\n\n");
  EXPECT_EQ(h.app.prompt("Domain Name: "), "first answer");
  EXPECT_EQ(h.app.promptDefault("Port", "3000"), "second");
  EXPECT_EQ(h.app.promptDefault("Port", "3000"), "3000");
  EXPECT_EQ(h.app.promptDefault("Port", "3000"), "3000");  // end of input
  EXPECT_EQ(h.err.str(), "Domain Name: Port [3000]: Port [3000]: Port [3000]: ");
}

TEST(Prompts, ConfirmYNAsksUntilAClearAnswer) {
  Harness h("yes\nno\nN\n");
  // confirmYN repeats the question after any answer other than Y, y, N or n, so yes and no are
  // each refused before N returns false: three prompts and two complaints.
  EXPECT_FALSE(h.app.confirmYN("Keep backups?"));
  EXPECT_EQ(h.err.str(),
            "Keep backups? [Y/n]: Please answer Y, y, N, or n.\n"
            "Keep backups? [Y/n]: Please answer Y, y, N, or n.\n"
            "Keep backups? [Y/n]: ");
  Harness eof("x\n");
  // After x is refused, end of input returns true, the default marked by [Y/n].
  EXPECT_TRUE(eof.app.confirmYN("Keep?"));
}

TEST(Prompts, RequireTyped) {
  struct Case {
    std::string input;
    bool ok;
  } cases[] = {{"YES\n", true}, {"  YES  \n", true}, {"yes\n", false}, {"Y\n", false}, {"", false}, {"YES", true}};
  for (const auto& c : cases) {
    Harness h(c.input);
    // The trimmed line must equal the word exactly and with the same case; anything else, end of
    // input included, returns an error reading cancelled. The prompt is printed once either way.
    Error err = h.app.requireTyped("Remove host a.test ? Type YES: ", "YES");
    EXPECT_EQ(!err, c.ok) << c.input;
    if (err) {
      EXPECT_EQ(err.Message(), "cancelled");
    }
    EXPECT_EQ(h.err.str(), "Remove host a.test ? Type YES: ");
  }
}

// Outside text in warning and error lines cannot drive the terminal, and
// a line break continues the message indented under it, so no line of it
// can pass for a line of its own; the OK and INFO lines on standard output
// are left as they are.
TEST(Lines, WarningsAndErrorsShowControlsAsHex) {
  Harness h("");
  // Control bytes become \xNN text. A newline starts a continuation indented seven spaces, the
  // width of the [WARN] tag and its space.
  h.app.warn("skipping domain %s: %s", "x\x1b]0;title\x07", "bad\nline");
  EXPECT_EQ(h.err.str(), "[WARN] skipping domain x\\x1b]0;title\\x07: bad\n       line\n");
  EXPECT_EQ(errorLine("invalid slug '\x1b[31mred'\t(tab kept)"), "ERROR: invalid slug '\\x1b[31mred'\t(tab kept)\n");
  // The \r shows as \x0d and each inner newline starts a new line indented to match ERROR: and its
  // space. The final newline shows as \x0a, after which errorLine adds its own line end. The tab
  // is kept unescaped.
  EXPECT_EQ(errorLine("tool said:\r\nERROR: forged\n\nend\n"),
            "ERROR: tool said:\\x0d\n       ERROR: forged\n       \n       end\\x0a\n");
  h.app.info("%s", "\x1b[1m");
  EXPECT_EQ(h.out.str(), "[INFO] \x1b[1m\n");
}

// Covers an item before any section or check, and an item and a note that follow a check, so both
// the text layout and the grouping into checks are exercised.
void sampleReport(reporter& r) {
  r.Item("before any check");
  r.Line("Title %s", "x");
  r.Blank();
  r.Section("Paths");
  r.Field("ZUN_HOME", "/srv/zun");
  r.Field("a-very-long-label", "v");
  r.OK("config %s", "found");
  r.Item("item one");
  r.Note("note %d", 2);
  r.Blank();
  r.Section("Tools");
  r.Warn("nginx missing");
  r.Fail("disk full");
}

TEST(Reporter, TextWithoutColour) {
  osutil::StringWriter out;
  reporter r(&out, false);
  sampleReport(r);
  // Item lines are indented six spaces. Field pads a label to 14 characters before the colon, and
  // a longer label is printed whole with no padding. Note prints with an [INFO] tag.
  EXPECT_EQ(out.str(),
            "      before any check\n"
            "Title x\n"
            "\n"
            "Paths\n"
            "  ZUN_HOME      : /srv/zun\n"
            "  a-very-long-label: v\n"
            "  ✓ config found\n"
            "      item one\n"
            "[INFO] note 2\n"
            "\n"
            "Tools\n"
            "  ⚠ nginx missing\n"
            "  ✗ disk full\n");
}

TEST(Reporter, TextWithColourWrapsOnlyTheGlyph) {
  osutil::StringWriter out;
  reporter r(&out, true);
  r.OK("fine");
  r.Warn("meh");
  // A level other than those shown is still drawn as the red cross.
  r.status("other", "bad");
  EXPECT_EQ(out.str(),
            "  \x1b[32m✓\x1b[0m fine\n"
            "  \x1b[33m⚠\x1b[0m meh\n"
            "  \x1b[31m✗\x1b[0m bad\n");
}

TEST(Reporter, JsonModeCollectsWhatItDoesNotPrint) {
  Harness h("");
  // With JSON on, nothing is printed. Checks come from OK, Warn and Fail, each tagged with the
  // current Section, and any Item or Note after a check becomes one of its notes. Lines, blanks
  // and items before the first check are dropped. Fields are kept in a separate list with no
  // section.
  reporter r = h.app.newReporter(true);
  sampleReport(r);
  EXPECT_EQ(h.out.str(), "");
  jsonio::Value doc = jsonio::Value::object();
  doc["schema"] = SchemaVersion;
  doc["fields"] = jsonio::Value::array();
  for (const auto& f : r.Fields()) doc["fields"].push_back(toJSON(f));
  doc["checks"] = jsonio::Value::array();
  for (const auto& c : r.Checks()) doc["checks"].push_back(toJSON(c));
  // writeJSON returns an error value that is false on success. Output is indented two spaces per
  // level and ends with a newline, and checks without notes carry no notes key.
  ASSERT_FALSE(h.app.writeJSON(doc));
  EXPECT_EQ(h.out.str(),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"fields\": [\n"
            "    {\n"
            "      \"label\": \"ZUN_HOME\",\n"
            "      \"value\": \"/srv/zun\"\n"
            "    },\n"
            "    {\n"
            "      \"label\": \"a-very-long-label\",\n"
            "      \"value\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"section\": \"Paths\",\n"
            "      \"level\": \"ok\",\n"
            "      \"message\": \"config found\",\n"
            "      \"notes\": [\n"
            "        \"item one\",\n"
            "        \"note 2\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"section\": \"Tools\",\n"
            "      \"level\": \"warn\",\n"
            "      \"message\": \"nginx missing\"\n"
            "    },\n"
            "    {\n"
            "      \"section\": \"Tools\",\n"
            "      \"level\": \"fail\",\n"
            "      \"message\": \"disk full\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(Reporter, EmptyReportHasEmptyLists) {
  osutil::DiscardWriter sink;
  reporter r(&sink, false);
  // A new reporter starts with both lists empty, so a JSON report would carry empty arrays rather
  // than missing ones.
  EXPECT_TRUE(r.Fields().empty());
  EXPECT_TRUE(r.Checks().empty());
}

TEST(Formatters, BytesPercentUptime) {
  struct B {
    int64_t in;
    const char* want;
  } bytes[] = {{-5, "-5b"},           {0, "0b"},          {1023, "1023b"},       {1024, "1kb"},
               {1048575, "1023kb"},   {1048576, "1mb"},   {1073741823, "1023mb"}, {1073741824, "1.0gb"},
               {1610612736, "1.5gb"}};
  // Each unit is 1024 of the one below it. Below a gigabyte the count is a whole number (1048575 b
  // is 1023.99 kb, shown as 1023kb). From a gigabyte on, one decimal is shown (1610612736 /
  // 1073741824 = 1.5). Negative sizes stay in bytes.
  for (const auto& b : bytes) EXPECT_EQ(formatBytes(b.in), b.want) << b.in;
  EXPECT_EQ(formatPercent(12.345), "12.3%");
  EXPECT_EQ(formatPercent(0), "0.0%");
  struct U {
    int64_t seconds;
    const char* want;
  } uptimes[] = {{0, ""}, {-3, ""}, {59, "0m"}, {90, "1m"}, {61 * 60, "1h 1m"}, {25 * 3600, "1d 1h"}, {86400, "1d 0h"}};
  // Zero or negative seconds give an empty string, and under an hour whole minutes are shown (59 s
  // gives 0m). Then hours and minutes appear, and from one day on only days and hours, so 25 h
  // gives 1d 1h and minutes are dropped.
  for (const auto& u : uptimes) EXPECT_EQ(formatUptime(u.seconds), u.want) << u.seconds;
}

TEST(Gates, PredicatesFollowTheTable) {
  EXPECT_TRUE(supportsJSON("version", {}));
  // Some gates look at the first argument as a subcommand. ssl status supports JSON, but ssl
  // followed only by --json does not, because the flag is not taken as a subcommand.
  EXPECT_TRUE(supportsJSON("ssl", {"status", "a"}));
  EXPECT_FALSE(supportsJSON("ssl", {"--json"}));
  EXPECT_FALSE(supportsJSON("host", {"list"}));
  EXPECT_TRUE(allowsSudoElevation("ssl", {"sync", "h"}));
  EXPECT_FALSE(allowsSudoElevation("version", {}));
  EXPECT_FALSE(requiresInitializedWorkspace("shell-init"));
  EXPECT_TRUE(requiresInitializedWorkspace("path"));
  EXPECT_TRUE(requiresInitializedWorkspace("Version"));
  EXPECT_FALSE(commandNeedsLock("path", {}));
  EXPECT_FALSE(commandNeedsLock("host", {"logs", "a"}));
  EXPECT_FALSE(commandNeedsLock("ssl", {"renew", "a"}));
  EXPECT_TRUE(commandNeedsLock("ssl", {"status", "a"}));
  EXPECT_TRUE(commandNeedsLock("setup", {}));
  // An unknown command still takes the lock.
  EXPECT_TRUE(commandNeedsLock("bogus", {}));
  // The gate needs ssl sync and a bare --skip-if-busy. The host word is optional, a value after =
  // turns the gate off, and without sync it is false.
  EXPECT_TRUE(skipsWhenLockBusy("ssl", {"sync", "h", "--skip-if-busy"}));
  EXPECT_TRUE(skipsWhenLockBusy("ssl", {"sync", "--skip-if-busy"}));
  EXPECT_FALSE(skipsWhenLockBusy("ssl", {"sync", "h", "--skip-if-busy=1"}));
  EXPECT_FALSE(skipsWhenLockBusy("ssl", {"--skip-if-busy"}));
}

}  // namespace
}  // namespace zun::cliapp

namespace zun::cliapp {
namespace {

}  // namespace
}  // namespace zun::cliapp
