// The runner on Windows, checked against the stand-in program: what it
// receives (command line, argv, folder, environment, handles) and what it
// answers.
#include <gtest/gtest.h>

#include "../windows_support.h"
#include "proc/proc.h"
#include "strfmt/strfmt.h"

namespace zun::proc {
namespace {

using testutil::ScopedEnv;
using testutil::StandIn;
using testutil::TempDir;

// Each argument is quoted by the C runtime's rules so the child's argv matches exactly. Empty
// words and words with blanks or tabs get quotes, and an inner quote gets a backslash. Backslashes
// are doubled only before a quote, so "trailing\" stays bare while "blank and trailing\" ends in
// two backslashes before its closing quote.
TEST(Run, ArgumentsArriveAsGivenWhateverTheyHold) {
  TempDir dir;
  StandIn tool(dir / "bin", "tool");
  std::vector<std::string> args = {
      "plain", "two words", "", "quo\"te", "trailing\\", "blank and trailing\\", "a\\\\b", "\\\"", "\\\\\"x\"",
      "tab\there", "\"", "日本", "-flag=a b",
  };
  Cmd c;
  c.program = tool.exe();
  c.args = args;
  c.dir = dir.path();
  auto r = proc::Run(c);
  ASSERT_FALSE(r.err) << r.err.Message();
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(testutil::recordedArgs(calls[0]), args);
  EXPECT_EQ(calls[0]["cwd"], dir.path());
  // The line the system passed, as the C runtime's rules want it.
  EXPECT_EQ(calls[0]["cmdline"],
            tool.exe() + " plain \"two words\" \"\" quo\\\"te trailing\\ \"blank and trailing\\\\\" a\\\\b \\\\\\\" "
                         "\\\\\\\\\\\"x\\\" \"tab\there\" \\\" 日本 \"-flag=a b\"");
}

// The tool answers exit 3 with "out\n" and "err\n" and is run three ways. Capture keeps the
// streams apart, Merge appends the error text to out and leaves errText empty, and Null drops both
// while the exit code still arrives.
TEST(Run, CapturesMergesAndReportsExitStatus) {
  TempDir dir;
  StandIn tool(dir / "bin", "tool");
  tool.answer(3, "out\n", "err\n");
  Cmd c;
  c.program = tool.exe();
  c.out = Output::Capture;
  c.err = Output::Capture;
  auto r = proc::Run(c);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.errText, "err\n");
  EXPECT_EQ(r.exitCode, 3);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "exit status 3");

  c.err = Output::Merge;
  auto merged = proc::Run(c);
  EXPECT_EQ(merged.out, "out\nerr\n");
  EXPECT_EQ(merged.errText, "");

  c.out = Output::Null;
  c.err = Output::Null;
  auto quiet = proc::Run(c);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.exitCode, 3);
}

// With keepLast 8, the million o's plus "END\n" leave "...\n" followed by the last eight bytes,
// "ooooEND\n"; keepLast 0 keeps all 300000 bytes.
TEST(Run, BoundedCaptureKeepsTheLastBytes) {
  // Several pipe reads' worth of output on both streams; the bound keeps
  // the end, where a failing tool says why.
  struct Case {
    std::string name;
    std::string out, err;
    size_t keepLast;
    std::string wantOut, wantErr;
  } cases[] = {
      {"within the bound", "abc", "xyz", 3, "abc", "xyz"},
      {"flood", std::string(1000000, 'o') + "END\n", std::string(300000, 'e') + "WHY\n", 8, "...\nooooEND\n",
       "...\neeeeWHY\n"},
      {"just over", "abcd", "", 3, "...\nbcd", ""},
      {"unbounded", std::string(300000, 'o'), "", 0, std::string(300000, 'o'), ""},
  };
  TempDir dir;
  StandIn tool(dir / "bin", "tool");
  for (const auto& tc : cases) {
    tool.answer(0, tc.out, tc.err);
    Cmd c;
    c.program = tool.exe();
    c.out = Output::Capture;
    c.err = Output::Capture;
    c.keepLast = tc.keepLast;
    auto r = proc::Run(c);
    EXPECT_FALSE(r.err) << tc.name;
    EXPECT_EQ(r.out, tc.wantOut) << tc.name;
    EXPECT_EQ(r.errText, tc.wantErr) << tc.name;
  }
}

// With --read-stdin the tool echoes what it reads. The recorded stdin count must be the full
// 1048581 bytes, showing Run wrote past a pipe buffer; with Input::Null the second call reads zero
// bytes.
TEST(Run, FeedsInputLargerThanAPipeAndNullByDefault) {
  TempDir dir;
  StandIn tool(dir / "bin", "tool");
  std::string input(1 << 20, 'x');
  input += "\nend\n";
  Cmd c;
  c.program = tool.exe();
  c.args = {"--read-stdin"};
  c.in = Input::Bytes;
  c.input = input;
  c.out = Output::Capture;
  auto r = proc::Run(c);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, input);
  c.in = Input::Null;
  auto none = proc::Run(c);
  EXPECT_EQ(none.out, "");
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["stdin"], input.size());
  EXPECT_EQ(calls[1]["stdin"], 0);
}

// Windows compares variable names without letter case: an overlay "path"
// replaces the inherited "PATH", and a name given twice is written once.
TEST(Run, EnvironmentOverlayReplacesWithoutLetterCase) {
  TempDir dir;
  StandIn tool(dir / "bin", "tool");
  ScopedEnv inherited("ZUN_PROC_TEST", "parent");
  Cmd c;
  c.program = tool.exe();
  c.env = {{"path", "C:\\only"}, {"Zun_Proc_Test", "first"}, {"ZUN_PROC_TEST", "child"}, {"OTHER", "x"}};
  ASSERT_FALSE(proc::Run(c).err);
  std::vector<std::string> path, test, other;
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Names are upper-cased before matching. find('=', 1) starts after the first character, so a
  // name that begins with "=" keeps it rather than being cut to nothing.
  for (const auto& e : calls[0]["env"]) {
    std::string entry = e.get<std::string>();
    std::string name = entry.substr(0, entry.find('=', 1));
    for (char& ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (name == "PATH") path.push_back(entry);
    if (name == "ZUN_PROC_TEST") test.push_back(entry);
    if (name == "OTHER") other.push_back(entry);
  }
  // The overlay's spelling is written: "path" replaces the inherited PATH, and the later
  // ZUN_PROC_TEST value wins but under the first spelling given, "Zun_Proc_Test".
  EXPECT_EQ(path, std::vector<std::string>{"path=C:\\only"});
  EXPECT_EQ(test, std::vector<std::string>{"Zun_Proc_Test=child"});
  EXPECT_EQ(other, std::vector<std::string>{"OTHER=x"});
}

// Only the three standard handles reach a child, even when this process
// holds others that it made inheritable.
TEST(Run, OnlyTheStandardHandlesAreInherited) {
  TempDir dir;
  StandIn tool(dir / "bin", "tool");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // The event's numeric handle value is passed to the tool, which records whether that handle is
  // open in its own process.
  std::string probe = "--probe-handle=" + std::to_string(reinterpret_cast<uintptr_t>(event));

  // The probe itself sees an inherited handle when one is passed on.
  std::wstring line = testutil::widen("\"" + tool.exe() + "\" " + probe);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A direct CreateProcessW with bInheritHandles TRUE and no handle list passes every inheritable
  // handle, so the first record proves the probe can see one; the second, made through Run, must
  // not.
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  Cmd c;
  c.program = tool.exe();
  c.args = {probe};
  ASSERT_FALSE(proc::Run(c).err);
  CloseHandle(event);
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["handles"], nlohmann::json::array({true}));
  EXPECT_EQ(calls[1]["handles"], nlohmann::json::array({false}));
}

// A program started in the background gets the folder it was given and no
// handle of this process, its inheritable ones included; the call returns
// without waiting for it.
TEST(StartDetached, RunsInItsFolderWithNothingInherited) {
  TempDir dir;
  StandIn tool(dir / "bin", "tool");
  std::filesystem::create_directories(TempDir::fsPath(dir / "work"));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  Cmd c;
  c.program = tool.exe();
  c.args = {"--probe-handle=" + std::to_string(reinterpret_cast<uintptr_t>(event)), "a b"};
  c.dir = dir / "work";
  // A false Error means the start succeeded; the call does not wait for the tool to finish.
  ASSERT_FALSE(proc::StartDetached(c));
  std::string record = dir / "bin/tool.calls";
  // StartDetached returns at once, so the test polls up to 1500 times 20 ms, about 30 s, until the
  // record file ends in a newline, which marks a complete record.
  for (int i = 0; i < 1500 && !testutil::readText(record).ends_with("\n"); ++i) Sleep(20);
  CloseHandle(event);
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["cwd"], dir / "work");
  EXPECT_EQ(calls[0]["handles"], nlohmann::json::array({false}));
  EXPECT_EQ(testutil::recordedArgs(calls[0]), (std::vector<std::string>{c.args[0], "a b"}));

  Cmd missing;
  missing.program = dir / "bin/absent.exe";
  // A program that does not exist fails inside StartDetached and is returned as an error, not left
  // to the background.
  EXPECT_TRUE(proc::StartDetached(missing));
}

TEST(LookPath, SearchesPathWithTheExecutableEndings) {
  TempDir dir;
  StandIn tool(dir / "bin", "tool");
  testutil::writeText(dir / "bin/script.cmd", "@exit /b 0\r\n");
  testutil::writeText(dir / "here/local.exe", "");
  // "." comes first and "relative\bin" last, but only the absolute entry is searched, so "local"
  // in the current folder is never found.
  ScopedEnv path("PATH", ".;" + dir / "bin" + ";relative\\bin");
  struct Case {
    std::string name, want;  // want empty: not found
  } cases[] = {
      {"tool", dir / "bin/tool.exe"},
      {"TOOL.EXE", dir / "bin/TOOL.EXE"},
      {"script", dir / "bin/script.cmd"},
      {dir / "bin/tool", dir / "bin/tool.exe"},
      {"local", ""},
      {"missing", ""},
  };
  SetCurrentDirectoryW(testutil::widen(dir / "here").c_str());
  // A bare name tries each PATHEXT ending, while a name that already has one is used as given and
  // keeps its letter case. A full path without an ending is completed the same way.
  for (const auto& c : cases) {
    auto found = LookPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().Message(), "exec: \"" + c.name + "\": executable file not found in %PATH%");
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error().Message();
    EXPECT_EQ(*found, c.want);
  }
  {
    // With PATHEXT set to only ".CMD", tool.exe is no longer a candidate but script.cmd still is.
    ScopedEnv exts("PATHEXT", ".CMD");
    EXPECT_FALSE(LookPath("tool"));
    EXPECT_EQ(LookPath("script").value_or(""), dir / "bin/script.cmd");
  }
  // Restores the working folder to the test binary's folder so later tests do not run from the
  // temporary one.
  SetCurrentDirectoryW(testutil::widen(testutil::testBinDir()).c_str());
}

// A .cmd file runs through cmd, which reads its line again. Arguments with blanks, & or
// parentheses arrive quoted, as the echoed ["a b&c"] shows, and the batch file's exit code 4 comes
// through.
TEST(Run, BatchFilesRunThroughCmdAndRefuseWhatCmdWouldReread) {
  TempDir dir;
  testutil::writeText(dir / "echo args.cmd", "@echo off\r\necho [%1] [%2]\r\nexit /b 4\r\n");
  Cmd c;
  c.program = dir / "echo args.cmd";
  c.args = {"a b&c", "(x)"};
  c.out = Output::Capture;
  auto r = proc::Run(c);
  EXPECT_EQ(r.out, "[\"a b&c\"] [\"(x)\"]\r\n");
  EXPECT_EQ(r.exitCode, 4);
  // Each of these arguments holds a percent sign, quote, exclamation mark, line feed or carriage
  // return; Run refuses before starting, so started is false and the message quotes both program
  // and argument.
  for (std::string bad : {"%PATH%", "say \"hi\"", "a!b", "line\nbreak", "cr\rx"}) {
    c.args = {bad};
    auto refused = proc::Run(c);
    EXPECT_FALSE(refused.started) << bad;
    ASSERT_TRUE(refused.err) << bad;
    EXPECT_EQ(refused.err.Message(),
              strfmt::Sprintf("exec: %q: argument %q cannot be passed to a batch file safely", c.program, bad));
  }
}

// cmd reads its own command line: the words reach it unquoted, so a
// configured command line keeps its spacing and quotes.
TEST(Run, CmdGetsItsLineVerbatim) {
  // Words given to cmd are joined without quoting, so the third keeps its double blank and inner
  // quotes, and "& exit 7" runs as a second command that sets the exit code.
  Cmd c;
  c.program = "cmd";
  c.args = {"/d", "/c", "echo a  \"b c\"& exit 7"};
  c.out = Output::Capture;
  auto r = proc::Run(c);
  EXPECT_EQ(r.out, "a  \"b c\"\r\n");
  EXPECT_EQ(r.exitCode, 7);
}

// The tool writes 4 MiB and the callback fails on its first chunk, so Run must stop the child
// rather than drain it; fewer than 4 MiB are ever delivered.
TEST(Run, StreamedOutputStopsTheChildOnTheCallbacksError) {
  TempDir dir;
  StandIn tool(dir / "bin", "tool");
  tool.answer(0, std::string(4 << 20, 'x'));
  Cmd c;
  c.program = tool.exe();
  c.out = Output::Stream;
  size_t seen = 0;
  c.onOutput = [&](std::string_view chunk) {
    seen += chunk.size();
    return errors::New("disk full");
  };
  auto r = proc::Run(c);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "disk full");
  EXPECT_LT(seen, 4u << 20);
}

// Same outcome as on unix, but the message names %PATH%, the platform's variable syntax.
TEST(Run, MissingProgram) {
  Cmd c;
  c.program = "zun-no-such-program";
  auto r = proc::Run(c);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.err.Message(), "exec: \"zun-no-such-program\": executable file not found in %PATH%");
}

}  // namespace
}  // namespace zun::proc
