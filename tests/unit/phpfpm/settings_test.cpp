/*
 * Tests the parsers of a service's two settings files, php.ini and php-fpm.ini, and the pool lines
 * built from what they accept. Each file is key = value lines with comments. Keys are lowercased
 * and checked against the file's own allow list, and refused keys get a reason. Values are checked
 * for emptiness, length, control characters and ${. Accepted php.ini settings become php_value or
 * php_admin_value lines, and pool settings fill the process-manager block of their mode. The Load
 * functions add file rules: a missing file is empty, and oversized or non-regular files are
 * refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "phpfpm/phpfpm.h"
#include "test_support.h"

namespace zun::phpfpm {
namespace {

// The 17 supported php.ini keys, sorted by text, exactly as the refusal message lists them.
const std::string kSettingKeys =
    "date.timezone, default_socket_timeout, display_errors, error_reporting, expose_php, log_errors, "
    "max_execution_time, max_file_uploads, max_input_time, max_input_vars, memory_limit, output_buffering, "
    "post_max_size, session.cookie_lifetime, session.gc_maxlifetime, upload_max_filesize, zlib.output_compression";
// The 9 supported pool keys, in the same sorted form.
const std::string kPoolKeys =
    "pm, pm.max_children, pm.max_requests, pm.max_spare_servers, pm.min_spare_servers, pm.process_idle_timeout, "
    "pm.start_servers, request_terminate_timeout, rlimit_files";

// Reasons shared by several rows, so each row spells out only what is its own.
const std::string kSection =
    "section headers are not supported -- this file configures one service's pool, so every line is a plain "
    "`key = value`";
const std::string kErrorLog =
    "the php-fpm master opens a pool's error_log as root, so a service-owned file could point a privileged write "
    "anywhere on the host";
const std::string kExtension =
    "loading a shared object is a way to run arbitrary native code; install extensions through the system's PHP "
    "packages instead";
const std::string kLogFiles =
    "the php-fpm master opens a pool's log files as root, so a service-owned file could point a privileged write "
    "anywhere on the host";
const std::string kListenOwner =
    "socket ownership is what lets the web server connect to this pool and nothing else connect to it";
const std::string kIni = "PHP ini settings go in php.ini, which validates them and picks the right directive for each key";

// file picks the parser; message is the whole error text, line prefix included.
struct Refusal {
  const char* file;  // "php.ini" or "php-fpm.ini"
  std::string data;
  std::string message;
};

// One row per rule of each file, with the exact message.
TEST(Settings, EveryRefusalWithItsMessage) {
  // 257 bytes, one past the limit of 256.
  const std::string v257(257, 'x');
  std::string multibyteValue;
  // 129 two-byte sequences make 258 bytes, and they are refused, so the limit of 256 counts bytes,
  // not characters.
  for (int i = 0; i < 129; ++i) multibyteValue += "\xc3\xa9";
  const Refusal cases[] = {
      // shared line rules
      {"php.ini", "[www]\n", "line 1: " + kSection},
      {"php-fpm.ini", "\n; c\n[www]\n", "line 3: " + kSection},
      {"php.ini", "memory_limit\n", "line 1: expected `key = value`, got \"memory_limit\""},
      {"php-fpm.ini", "  pm static \t\n", "line 1: expected `key = value`, got \"pm static\""},
      {"php.ini", "= 1\n", "line 1: \"\" is not a valid setting name"},
      {"php.ini", "memory limit = 1\n", "line 1: \"memory limit\" is not a valid setting name"},
      {"php.ini", ".memory_limit = 1\n", "line 1: \".memory_limit\" is not a valid setting name"},
      {"php-fpm.ini", "foo[bar] = 1\n", "line 1: \"foo[bar]\" is not a valid setting name"},
      {"php-fpm.ini", "pm-max = 1\n", "line 1: \"pm-max\" is not a valid setting name"},
      {"php.ini", "MEMORY_LIMIT = 1G\nmemory_limit = 2G\n", "line 2: memory_limit is already set on line 1 -- set it once"},
      {"php-fpm.ini", "pm = static\n# c\npm = dynamic\n", "line 3: pm is already set on line 1 -- set it once"},
      // php.ini prefix and tables
      {"php.ini", "opcache.enable = 0\n",
       "line 1: opcache.enable cannot be set per service: opcache's shared memory is allocated once by the php-fpm "
       "master, so a per-pool opcache setting is ignored rather than applied -- change it in the version's own php.ini"},
      {"php.ini", "error_log = /tmp/x\n", "line 1: error_log cannot be set per service: " + kErrorLog},
      {"php.ini", "extension = evil.so\n", "line 1: extension cannot be set per service: " + kExtension},
      {"php.ini", "Zend_Extension = evil.so\n", "line 1: zend_extension cannot be set per service: " + kExtension},
      {"php.ini", "sendmail_path = /bin/x\n",
       "line 1: sendmail_path cannot be set per service: this names a program php runs on the service's behalf; "
       "configure mail transport on the host instead"},
      {"php.ini", "open_basedir = /\n",
       "line 1: open_basedir cannot be set per service: this is a host-level containment setting, and a service must "
       "not be able to widen the one it runs under"},
      {"php.ini", "disable_functions = \n",
       "line 1: disable_functions cannot be set per service: this is a host-level containment setting, and a service "
       "must not be able to shorten the list it runs under"},
      {"php.ini", "upload_tmp_dir = /tmp\n",
       "line 1: upload_tmp_dir cannot be set per service: this points php's uploads at a directory outside the "
       "service tree, which zun cannot reason about"},
      {"php.ini", "short_open_tag = On\n",
       "line 1: short_open_tag is not one of the settings zun applies per service. Supported: " + kSettingKeys},
      {"php.ini", "pm = static\n",
       "line 1: pm is not one of the settings zun applies per service. Supported: " + kSettingKeys},
      // php-fpm.ini prefixes and tables
      {"php-fpm.ini", "php_value[memory_limit] = 1G\n", "line 1: php_value[memory_limit] cannot be set here: " + kIni},
      {"php-fpm.ini", "php_admin_value[x] = 1\n", "line 1: php_admin_value[x] cannot be set here: " + kIni},
      {"php-fpm.ini", "PHP_FLAG[display_errors] = on\n", "line 1: php_flag[display_errors] cannot be set here: " + kIni},
      {"php-fpm.ini", "php_admin_flag[x] = on\n", "line 1: php_admin_flag[x] cannot be set here: " + kIni},
      {"php-fpm.ini", "env[APP_ENV] = prod\n",
       "line 1: env[app_env] cannot be set here: zun does not manage a pool's environment; use the service's own "
       "configuration"},
      {"php-fpm.ini", "user = root\n",
       "line 1: user cannot be set per service: the unix user a pool's workers run as is zun's to decide -- a service "
       "that could set it would be able to run as another service's account"},
      {"php-fpm.ini", "group = root\n",
       "line 1: group cannot be set per service: the pool's group is what grants it access to its own document root, "
       "and is set when the pool is created"},
      {"php-fpm.ini", "listen = /tmp/x.sock\n",
       "line 1: listen cannot be set per service: the socket path is zun's to decide -- a service that could set it "
       "would be able to take over another service's socket"},
      {"php-fpm.ini", "listen.owner = root\n", "line 1: listen.owner cannot be set per service: " + kListenOwner},
      {"php-fpm.ini", "listen.group = root\n", "line 1: listen.group cannot be set per service: " + kListenOwner},
      {"php-fpm.ini", "listen.mode = 0666\n",
       "line 1: listen.mode cannot be set per service: socket permissions are what lets the web server connect to "
       "this pool and nothing else connect to it"},
      {"php-fpm.ini", "chroot = /\n",
       "line 1: chroot cannot be set per service: this changes the filesystem the pool sees, which zun cannot then "
       "reason about"},
      {"php-fpm.ini", "chdir = /\n",
       "line 1: chdir cannot be set per service: zun sets the pool's working directory from the service's own "
       "document root"},
      {"php-fpm.ini", "error_log = /x\n", "line 1: error_log cannot be set per service: " + kErrorLog},
      {"php-fpm.ini", "access.log = /x\n", "line 1: access.log cannot be set per service: " + kLogFiles},
      {"php-fpm.ini", "slowlog = /x\n", "line 1: slowlog cannot be set per service: " + kLogFiles},
      {"php-fpm.ini", "memory_limit = 1G\n",
       "line 1: memory_limit is not one of the pool settings zun applies per service. Supported: " + kPoolKeys},
      // values
      {"php.ini", "memory_limit =\n", "line 1: memory_limit has no value -- remove the line instead of leaving it empty"},
      {"php.ini", "memory_limit = \"\"\n",
       "line 1: memory_limit has no value -- remove the line instead of leaving it empty"},
      {"php-fpm.ini", "rlimit_files = \"\"\n",
       "line 1: rlimit_files has no value -- remove the line instead of leaving it empty"},
      {"php.ini", "date.timezone = " + v257 + "\n", "line 1: date.timezone's value is longer than 256 characters"},
      {"php.ini", "date.timezone = " + multibyteValue + "\n",
       "line 1: date.timezone's value is longer than 256 characters"},
      {"php.ini", "date.timezone = Europe/\tBerlin\n", "line 1: date.timezone's value contains a control character"},
      {"php.ini", "date.timezone = Europe/\x7f\n", "line 1: date.timezone's value contains a control character"},
      {"php-fpm.ini", "pm.max_children = 1\x01\n", "line 1: pm.max_children's value contains a control character"},
      {"php.ini", "date.timezone = \"${HOME}\"\n",
       "line 1: date.timezone's value contains \"${\", which php-fpm would replace with a variable of its master "
       "process's environment"},
      {"php-fpm.ini", "pm.max_requests = 1${X}\n",
       "line 1: pm.max_requests's value contains \"${\", which php-fpm would replace with a variable of its master "
       "process's environment"},
      // the process-manager mode, after every line
      {"php-fpm.ini", "pm = Static\n",
       "pm = Static is not a process manager php-fpm has; use static, dynamic or ondemand"},
      {"php-fpm.ini", "pm = fast\nwhatever\n", "line 2: expected `key = value`, got \"whatever\""},
  };
  for (const auto& c : cases) {
    // err starts empty and takes the parser's error only once ASSERT_FALSE has shown there is one.
    Error err;
    if (std::string(c.file) == "php.ini") {
      auto r = ParseSettings(c.data);
      ASSERT_FALSE(r) << c.data;
      err = r.error();
    } else {
      auto r = ParsePoolSettings(c.data);
      ASSERT_FALSE(r) << c.data;
      err = r.error();
    }
    EXPECT_EQ(err.Message(), c.message) << c.file << ": " << c.data;
  }
}

TEST(Settings, AcceptedValuesAreCleanedOnly) {
  // Only blanks at either end and one pair of enclosing double quotes are removed. Single quotes,
  // a lone double quote, a trailing ; note and a $ without a following { stay as written. The key
  // ends at the first =, so a=b is the value, and the 256-byte limit applies after the quotes come
  // off.
  struct Case {
    std::string line;
    std::string key;
    std::string value;
  } cases[] = {
      {"MEMORY_LIMIT = 1G", "memory_limit", "1G"},
      {"memory_limit = \"512M\"", "memory_limit", "512M"},
      {"memory_limit = '512M'", "memory_limit", "'512M'"},
      {"memory_limit = \"512M", "memory_limit", "\"512M"},
      {"memory_limit = \"", "memory_limit", "\""},
      {"memory_limit = \"\"\"", "memory_limit", "\""},
      {"memory_limit = 512M ; note", "memory_limit", "512M ; note"},
      {"error_reporting = E_ALL & ~E_DEPRECATED", "error_reporting", "E_ALL & ~E_DEPRECATED"},
      {"date.timezone=a=b", "date.timezone", "a=b"},
      {"date.timezone = $pool $HOME {x} $ {y}", "date.timezone", "$pool $HOME {x} $ {y}"},
      {" \t date.timezone \t =\t Europe/Berlin \t\r", "date.timezone", "Europe/Berlin"},
      {"date.timezone = " + std::string(256, 'x'), "date.timezone", std::string(256, 'x')},
      {"date.timezone = \"" + std::string(256, 'x') + "\"", "date.timezone", std::string(256, 'x')},
      {"date.timezone = caf\xc3\xa9 \xff\xfe", "date.timezone", "caf\xc3\xa9 \xff\xfe"},
  };
  // Each line is parsed on its own with a line feed added, and must give exactly one setting.
  for (const auto& c : cases) {
    auto r = ParseSettings(c.line + "\n");
    ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
    ASSERT_EQ(r->size(), 1u) << c.line;
    EXPECT_EQ((*r)[0].Key, c.key) << c.line;
    EXPECT_EQ((*r)[0].Value, c.value) << c.line;
  }
}

TEST(Settings, CommentsBlanksAndFileOrder) {
  // Blank lines, CRLF endings, and ; or # comments, indented or not, are skipped; the last line
  // needs no line feed.
  auto r = ParseSettings("; a comment\n# another\n\n   \r\nexpose_php = Off\r\n  ;indented = comment\ndisplay_errors = On");
  ASSERT_TRUE(r) << r.error().Message();
  // Settings keep file order; expose_php is an admin setting, display_errors is not.
  EXPECT_EQ(*r, (std::vector<Setting>{{"expose_php", "Off", true}, {"display_errors", "On", false}}));
  EXPECT_EQ(SettingLines(*r),
            (std::vector<std::string>{"php_admin_value[expose_php] = Off", "php_value[display_errors] = On"}));
  // The rendered block opens with a blank line and a comment; no settings render as nothing at
  // all.
  EXPECT_EQ(renderSettings(*r),
            "\n; from php.ini in this service's .zun directory\nphp_admin_value[expose_php] = Off\n"
            "php_value[display_errors] = On\n");
  EXPECT_EQ(renderSettings({}), "");
  // Empty text, blank lines alone, and comments alone all parse to no settings in both files.
  for (std::string empty : {"", "\n\n", "; only\n# comments\n"}) {
    auto s = ParseSettings(empty);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->empty());
    auto p = ParsePoolSettings(empty);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->empty());
  }
}

TEST(Settings, AdminFlagsAndAllowedKeys) {
  for (const auto& key : AllowedSettingKeys()) {
    auto r = ParseSettings(key + " = 1\n");
    ASSERT_TRUE(r) << key;
    // Of all the allowed keys, only max_file_uploads and expose_php become admin settings.
    EXPECT_EQ((*r)[0].admin, key == "max_file_uploads" || key == "expose_php") << key;
  }
  for (const auto& key : AllowedPoolSettingKeys()) {
    // pm needs a real mode, so it gets static; every other pool key accepts 1.
    auto r = ParsePoolSettings(key + " = " + (key == "pm" ? "static" : "1") + "\n");
    EXPECT_TRUE(r) << key;
  }
  EXPECT_EQ(AllowedSettingKeys().size(), 17u);
  EXPECT_EQ(AllowedPoolSettingKeys().size(), 9u);
}

TEST(Settings, ProcessManagerBlockPerMode) {
  // Traced rows: an empty file gives dynamic with defaults of 5, 2, 1 and 3. static keeps only
  // max_children, and ondemand adds a 10s idle timeout. A value that is set replaces its default
  // in place. Keys outside the mode's block follow in file order, even one another mode uses, such
  // as pm.start_servers under static.
  struct Case {
    std::string file;
    std::vector<std::string> lines;
  } cases[] = {
      {"",
       {"pm = dynamic", "pm.max_children = 5", "pm.start_servers = 2", "pm.min_spare_servers = 1",
        "pm.max_spare_servers = 3"}},
      {"pm = static\npm.max_requests = 500\n", {"pm = static", "pm.max_children = 5", "pm.max_requests = 500"}},
      {"pm = ondemand\n", {"pm = ondemand", "pm.max_children = 5", "pm.process_idle_timeout = 10s"}},
      {"rlimit_files = 4096\npm.max_children = 20\n",
       {"pm = dynamic", "pm.max_children = 20", "pm.start_servers = 2", "pm.min_spare_servers = 1",
        "pm.max_spare_servers = 3", "rlimit_files = 4096"}},
      {"pm.process_idle_timeout = 30s\npm = static\npm.start_servers = 9\n",
       {"pm = static", "pm.max_children = 5", "pm.process_idle_timeout = 30s", "pm.start_servers = 9"}},
      {"pm = dynamic\npm.max_spare_servers = 12\nrequest_terminate_timeout = 60s\n",
       {"pm = dynamic", "pm.max_children = 5", "pm.start_servers = 2", "pm.min_spare_servers = 1",
        "pm.max_spare_servers = 12", "request_terminate_timeout = 60s"}},
  };
  for (const auto& c : cases) {
    auto r = ParsePoolSettings(c.file);
    ASSERT_TRUE(r) << c.file << r.error().Message();
    EXPECT_EQ(PoolSettingLines(*r), c.lines) << c.file;
  }
  // A mode without an order of its own (not reachable from a parsed file)
  // writes the dynamic order and keeps its own pm line.
  EXPECT_EQ(PoolSettingLines({{"pm", "odd"}}),
            (std::vector<std::string>{"pm = odd", "pm.max_children = 5", "pm.start_servers = 2",
                                      "pm.min_spare_servers = 1", "pm.max_spare_servers = 3"}));
}

TEST(Settings, LoadNamesTheFile) {
  test::TempDir dir;
  std::string missing = dir.path + "/php.ini";
  // A missing file is no error and gives no settings.
  auto none = LoadSettings(missing);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto nonePool = LoadPoolSettings(dir.path + "/php-fpm.ini");
  ASSERT_TRUE(nonePool);
  EXPECT_TRUE(nonePool->empty());

  test::WriteFile(dir.path + "/php.ini", "memory_limit = 1G\nbogus\n");
  auto bad = LoadSettings(dir.path + "/php.ini");
  ASSERT_FALSE(bad);
  // Parse errors are prefixed with the file's path.
  EXPECT_EQ(bad.error().Message(), dir.path + "/php.ini: line 2: expected `key = value`, got \"bogus\"");

  test::WriteFile(dir.path + "/php-fpm.ini", "pm = turbo\n");
  auto mode = LoadPoolSettings(dir.path + "/php-fpm.ini");
  ASSERT_FALSE(mode);
  // The pm mode error keeps the path prefix but has no line number.
  EXPECT_EQ(mode.error().Message(), dir.path +
                                        "/php-fpm.ini: pm = turbo is not a process manager php-fpm has; use static, "
                                        "dynamic or ondemand");

  // A read failure other than a missing file is returned as it is.
  std::filesystem::create_directories(dir.path + "/folder");
  auto unreadable = LoadSettings(dir.path + "/folder");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), ::testing::HasSubstr("is a directory"));

  // The files come with the service: a named pipe fails at once instead of
  // waiting for a writer, and an oversized file is not read into memory.
#ifndef _WIN32
  std::string pipe = dir.path + "/pipe.ini";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  auto fromPipe = LoadPoolSettings(pipe);
  ASSERT_FALSE(fromPipe);
  EXPECT_EQ(fromPipe.error().Message(), "read " + pipe + ": not a regular file");
#endif
  // Each comment line is 101 bytes; lines are added until the text passes maxSettingsFileLen, so
  // the file is too big even though it sets nothing.
  std::string comments;
  while (comments.size() <= maxSettingsFileLen) comments += "; " + std::string(98, 'x') + "\n";
  test::WriteFile(dir.path + "/huge.ini", comments);
  auto huge = LoadSettings(dir.path + "/huge.ini");
  ASSERT_FALSE(huge);
  // Size alone causes the refusal; the limit is 1048576 bytes.
  EXPECT_EQ(huge.error().Message(), "read " + dir.path + "/huge.ini: larger than 1048576 bytes");
  // last is 18 bytes. With 2 bytes for the leading semicolon and space and the x run filling the
  // gap, the file is exactly maxSettingsFileLen bytes, and it still parses.
  const std::string last = "\nmemory_limit = 1G";
  test::WriteFile(dir.path + "/limit.ini", "; " + std::string(maxSettingsFileLen - 2 - last.size(), 'x') + last);
  auto atLimit = LoadSettings(dir.path + "/limit.ini");
  ASSERT_TRUE(atLimit) << atLimit.error().Message();
  EXPECT_EQ(*atLimit, (std::vector<Setting>{{"memory_limit", "1G", false}}));

  // Pool settings keep file order and their values as written.
  test::WriteFile(dir.path + "/ok.ini", "pm = static\npm.max_children = 3\n");
  auto ok = LoadPoolSettings(dir.path + "/ok.ini");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<PoolSetting>{{"pm", "static"}, {"pm.max_children", "3"}}));
}

}  // namespace
}  // namespace zun::phpfpm
