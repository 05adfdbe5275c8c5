// The per-service settings files: .zun/php.ini (PHP ini values for the
// service's pool) and .zun/php-fpm.ini (its process-manager directives).
// Every key is checked against an allow table; keys that would let a
// service reach beyond its own pool are refused with the reason, so the
// owner learns why rather than seeing the line skipped.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "osutil/file.h"
#include "osutil/osutil.h"
#include "phpfpm.h"
#include "strfmt/strfmt.h"

namespace zun::phpfpm {
namespace {

// One accepted line of a settings file. LineNo is the 1-based line it came from, kept so later
// refusals can name it.
struct keyValue {
  std::string Key;
  std::string Value;
  int LineNo = 0;
};

// A refusal that matches on the start of a key rather than the whole key. Prefixes are checked
// before the key's syntax, so "env[FOO]" or "php_value[memory_limit]" gets its stated reason
// instead of "not a valid setting name", which the brackets would otherwise cause.
struct PrefixRule {
  std::string prefix;
  std::string reason;
};

// Shared by php.ini's and php-fpm.ini's error_log refusals, so both files give the same
// explanation.
constexpr const char* errorLogReason =
    "the php-fpm master opens a pool's error_log as root, so a service-owned file could point a privileged write "
    "anywhere on the host";
constexpr const char* extensionReason =
    "loading a shared object is a way to run arbitrary native code; install extensions through the system's PHP "
    "packages instead";
constexpr const char* listenOwnerReason =
    "socket ownership is what lets the web server connect to this pool and nothing else connect to it";
constexpr const char* logFilesReason =
    "the php-fpm master opens a pool's log files as root, so a service-owned file could point a privileged write "
    "anywhere on the host";
constexpr const char* iniSettingsReason =
    "PHP ini settings go in php.ini, which validates them and picks the right directive for each key";

// key -> admin (PHP_INI_SYSTEM keys, which php_value cannot set).
const std::map<std::string, bool>& allowedSettings() {
  // ParseSettings reads this flag with at(), and SettingLines uses it to choose php_admin_value
  // over php_value.
  static const std::map<std::string, bool> table = {
      {"memory_limit", false},           {"max_execution_time", false},     {"max_input_time", false},
      {"max_input_vars", false},         {"upload_max_filesize", false},    {"post_max_size", false},
      {"default_socket_timeout", false}, {"date.timezone", false},          {"error_reporting", false},
      {"display_errors", false},         {"log_errors", false},             {"output_buffering", false},
      {"zlib.output_compression", false}, {"session.gc_maxlifetime", false}, {"session.cookie_lifetime", false},
      {"max_file_uploads", true},        {"expose_php", true},
  };
  return table;
}

// Consulted only for keys the allow table lacks. A key found here gets its own reason instead of
// the generic "not supported" message with the full key list.
const std::map<std::string, std::string>& rejectedSettings() {
  static const std::map<std::string, std::string> table = {
      {"error_log", errorLogReason},
      {"extension", extensionReason},
      {"zend_extension", extensionReason},
      {"sendmail_path",
       "this names a program php runs on the service's behalf; configure mail transport on the host instead"},
      {"open_basedir",
       "this is a host-level containment setting, and a service must not be able to widen the one it runs under"},
      {"disable_functions",
       "this is a host-level containment setting, and a service must not be able to shorten the list it runs under"},
      {"upload_tmp_dir",
       "this points php's uploads at a directory outside the service tree, which zun cannot reason about"},
  };
  return table;
}

// Any key starting with "opcache.", for example opcache.enable, is refused with this reason before
// the tables are consulted.
const std::vector<PrefixRule>& rejectedSettingPrefixes() {
  static const std::vector<PrefixRule> table = {
      {"opcache.",
       "opcache's shared memory is allocated once by the php-fpm master, so a per-pool opcache setting is ignored "
       "rather than applied -- change it in the version's own php.ini"},
  };
  return table;
}

// A std::set, so AllowedPoolSettingKeys lists the supported keys in sorted order.
const std::set<std::string>& allowedPoolSettings() {
  static const std::set<std::string> table = {
      "pm",
      "pm.max_children",
      "pm.start_servers",
      "pm.min_spare_servers",
      "pm.max_spare_servers",
      "pm.max_requests",
      "pm.process_idle_timeout",
      "request_terminate_timeout",
      "rlimit_files",
  };
  return table;
}

const std::map<std::string, std::string>& rejectedPoolSettings() {
  static const std::map<std::string, std::string> table = {
      {"user",
       "the unix user a pool's workers run as is zun's to decide -- a service that could set it would be able to run "
       "as another service's account"},
      {"group",
       "the pool's group is what grants it access to its own document root, and is set when the pool is created"},
      {"listen",
       "the socket path is zun's to decide -- a service that could set it would be able to take over another "
       "service's socket"},
      {"listen.owner", listenOwnerReason},
      {"listen.group", listenOwnerReason},
      {"listen.mode",
       "socket permissions are what lets the web server connect to this pool and nothing else connect to it"},
      {"chroot", "this changes the filesystem the pool sees, which zun cannot then reason about"},
      {"chdir", "zun sets the pool's working directory from the service's own document root"},
      {"error_log", errorLogReason},
      {"access.log", logFilesReason},
      {"slowlog", logFilesReason},
  };
  return table;
}

// Prefixes rather than whole keys, so the bracketed forms such as php_admin_flag[display_errors]
// are caught. They cannot be named in the tables because brackets fail settingKeyOK.
const std::vector<PrefixRule>& rejectedPoolSettingPrefixes() {
  static const std::vector<PrefixRule> table = {
      {"php_value", iniSettingsReason},
      {"php_admin_value", iniSettingsReason},
      {"php_flag", iniSettingsReason},
      {"php_admin_flag", iniSettingsReason},
      {"env[", "zun does not manage a pool's environment; use the service's own configuration"},
  };
  return table;
}

// Merged underneath the service's own values in PoolSettingLines. pm.max_requests,
// request_terminate_timeout and rlimit_files have no default, so they appear only when a service
// sets them.
const std::vector<std::pair<std::string, std::string>>& defaultPoolSettings() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"pm", "dynamic"},
      {"pm.max_children", std::to_string(DefaultMaxChildren)},
      {"pm.start_servers", "2"},
      {"pm.min_spare_servers", "1"},
      {"pm.max_spare_servers", "3"},
      {"pm.process_idle_timeout", "10s"},
  };
  return table;
}

// Its keys are the only pm values checkProcessManagerMode accepts. Each list holds the directives
// written first, in this order, for that mode. With pm = static, only pm and pm.max_children come
// from the defaults; the spare-server defaults are not written.
const std::map<std::string, std::vector<std::string>>& poolSettingOrder() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"dynamic", {"pm", "pm.max_children", "pm.start_servers", "pm.min_spare_servers", "pm.max_spare_servers"}},
      {"static", {"pm", "pm.max_children"}},
      {"ondemand", {"pm", "pm.max_children", "pm.process_idle_timeout"}},
  };
  return table;
}

// ^[a-z0-9_][a-z0-9_.]*$
bool settingKeyOK(std::string_view key) {
  // A leading dot is refused, but a trailing dot or ".." passes, matching the pattern above. Keys
  // are lowercased before this check, so uppercase letters never reach it.
  if (key.empty() || key.front() == '.') return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

// How one file's keys are judged: its refused prefixes (and the wording of
// that refusal), then its tables.
struct FileRules {
  // Points at a function-local static table, so it stays valid for the life of the program.
  const std::vector<PrefixRule>* prefixes;
  // A printf format that receives the line number, the key and the reason, in that order.
  const char* prefixFormat;
  // Returns an empty Error for an allowed key and the refusal otherwise.
  std::function<Error(const std::string& key, int lineNo)> classify;
};

Result<std::string> cleanSettingValue(const std::string& key, std::string value, int lineNo) {
  // Removes one pair of surrounding double quotes, so "UTC" in quotes becomes UTC. A lone quote is
  // kept as it is. The checks below apply to the unquoted text, so a value of just two quotes
  // counts as empty.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.empty()) {
    return Fail(Errorf("line %d: %s has no value -- remove the line instead of leaving it empty", lineNo, key));
  }
  if (value.size() > maxSettingValueLen) {
    return Fail(Errorf("line %d: %s's value is longer than %d characters", lineNo, key, maxSettingValueLen));
  }
  // A control character is always a single byte of valid UTF-8, so a byte
  // test is the code-point test.
  for (unsigned char c : value) {
    // Newlines and tabs are refused too. The value becomes part of a single pool-file line, so a
    // newline would start a directive of its own.
    if (c < 0x20 || c == 0x7f) return Fail(Errorf("line %d: %s's value contains a control character", lineNo, key));
  }
  // php-fpm reads the pool file as ini text, in which ${NAME} stands for a
  // variable of the master's environment: a service could read the
  // master's environment through its own settings.
  if (value.find("${") != std::string::npos) {
    return Fail(Errorf("line %d: %s's value contains \"${\", which php-fpm would replace with a variable of its "
                       "master process's environment",
                       lineNo, key));
  }
  return value;
}

// The first problem ends the parse with an error naming its line; no partial list is returned.
// Each line is checked in this order: refused prefix, key syntax, duplicate, table classification,
// then value.
Result<std::vector<keyValue>> parseKeyValueFile(std::string_view data, const FileRules& rules) {
  std::vector<keyValue> out;
  std::map<std::string, int> seen;
  int lineNo = 0;
  // Blank and comment lines are counted too, so line numbers match what an editor shows.
  for (const auto& raw : strfmt::Split(data, "\n")) {
    ++lineNo;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = strfmt::TrimSpace(line);
    // Only whole-line comments are recognised. A ';' after a value stays part of the value.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      return Fail(Errorf("line %d: section headers are not supported -- this file configures one service's pool, so "
                         "every line is a plain `key = value`",
                         lineNo));
    }
    // Splits at the first '=', so a value may itself contain '=': for "date.timezone = a=b" the
    // key is date.timezone and the value is "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("line %d: expected `key = value`, got %q", lineNo, line));
    // Lowercased, so Memory_Limit and memory_limit are one key, both for the tables and for
    // duplicate detection.
    std::string key = strfmt::ToLower(strfmt::TrimSpace(line.substr(0, eq)));
    std::string value(strfmt::TrimSpace(line.substr(eq + 1)));
    for (const auto& rule : *rules.prefixes) {
      if (strfmt::HasPrefix(key, rule.prefix)) return Fail(Errorf(rules.prefixFormat, lineNo, key, rule.reason));
    }
    if (!settingKeyOK(key)) return Fail(Errorf("line %d: %q is not a valid setting name", lineNo, key));
    if (auto it = seen.find(key); it != seen.end()) {
      return Fail(Errorf("line %d: %s is already set on line %d -- set it once", lineNo, key, it->second));
    }
    // Classification comes before value cleaning, so an unsupported key is reported as such even
    // when its value is also bad.
    if (auto err = rules.classify(key, lineNo)) return Fail(err);
    auto cleaned = cleanSettingValue(key, value, lineNo);
    if (!cleaned) return Fail(cleaned.error());
    seen[key] = lineNo;
    out.push_back({key, *cleaned, lineNo});
  }
  return out;
}

// Allowed keys pass first. Otherwise a specific reason is given if one exists, else the sorted
// list of supported keys.
Error classifySettingKey(const std::string& key, int lineNo) {
  if (allowedSettings().contains(key)) return {};
  if (auto it = rejectedSettings().find(key); it != rejectedSettings().end()) {
    return Errorf("line %d: %s cannot be set per service: %s", lineNo, key, it->second);
  }
  return Errorf("line %d: %s is not one of the settings zun applies per service. Supported: %s", lineNo, key,
                strfmt::Join(AllowedSettingKeys(), ", "));
}

Error classifyPoolSettingKey(const std::string& key, int lineNo) {
  if (allowedPoolSettings().contains(key)) return {};
  if (auto it = rejectedPoolSettings().find(key); it != rejectedPoolSettings().end()) {
    return Errorf("line %d: %s cannot be set per service: %s", lineNo, key, it->second);
  }
  return Errorf("line %d: %s is not one of the pool settings zun applies per service. Supported: %s", lineNo, key,
                strfmt::Join(AllowedPoolSettingKeys(), ", "));
}

// The files come with the service (a deployed repository may bring them),
// so only a regular file of a sensible size is read: a named pipe, a device
// or an endless file fails instead of hanging or filling memory.
template <class T, class Parse>
Result<std::vector<T>> loadFile(const std::string& path, Parse parse) {
  // A missing file means the service sets nothing and gives an empty list. Any other read failure,
  // including a non-regular or oversized file, is returned.
  auto data = osutil::ReadRegularFile(path, maxSettingsFileLen);
  if (!data) {
    if (errors::IsNotExist(data.error())) return std::vector<T>{};
    return Fail(data.error());
  }
  auto parsed = parse(*data);
  if (!parsed) return Fail(Errorf("%s: %w", path, parsed.error()));
  return parsed;
}

}  // namespace

Result<std::vector<Setting>> ParseSettings(std::string_view data) {
  // Built once, on the first call.
  static const FileRules rules{&rejectedSettingPrefixes(), "line %d: %s cannot be set per service: %s",
                               classifySettingKey};
  auto entries = parseKeyValueFile(data, rules);
  if (!entries) return Fail(entries.error());
  std::vector<Setting> out;
  // at() finds every key here, because parseKeyValueFile only returns keys that classifySettingKey
  // accepted from this same table.
  for (auto& e : *entries) out.push_back({e.Key, e.Value, allowedSettings().at(e.Key)});
  return out;
}

Result<std::vector<PoolSetting>> ParsePoolSettings(std::string_view data) {
  static const FileRules rules{&rejectedPoolSettingPrefixes(), "line %d: %s cannot be set here: %s",
                               classifyPoolSettingKey};
  auto entries = parseKeyValueFile(data, rules);
  if (!entries) return Fail(entries.error());
  std::vector<PoolSetting> out;
  for (auto& e : *entries) out.push_back({e.Key, e.Value});
  // Runs after all lines are accepted, so a bad pm value is reported only once every line is
  // otherwise valid.
  if (auto err = checkProcessManagerMode(out)) return Fail(err);
  return out;
}

// Only an explicit pm line is checked. When pm is absent, PoolSettingLines takes "dynamic" from
// the defaults.
Error checkProcessManagerMode(const std::vector<PoolSetting>& poolSettings) {
  for (const auto& s : poolSettings) {
    if (s.Key == "pm" && !poolSettingOrder().contains(s.Value)) {
      return Errorf("pm = %s is not a process manager php-fpm has; use static, dynamic or ondemand", s.Value);
    }
  }
  return {};
}

Result<std::vector<Setting>> LoadSettings(const std::string& path) {
  return loadFile<Setting>(path, ParseSettings);
}

Result<std::vector<PoolSetting>> LoadPoolSettings(const std::string& path) {
  return loadFile<PoolSetting>(path, ParsePoolSettings);
}

std::vector<std::string> SettingLines(const std::vector<Setting>& settings) {
  std::vector<std::string> lines;
  for (const auto& s : settings) {
    // For example, expose_php = Off becomes php_admin_value[expose_php] = Off, and memory_limit =
    // 256M becomes php_value[memory_limit] = 256M.
    lines.push_back(strfmt::Sprintf("%s[%s] = %s", s.admin ? "php_admin_value" : "php_value", s.Key, s.Value));
  }
  return lines;
}

std::vector<std::string> PoolSettingLines(const std::vector<PoolSetting>& poolSettings) {
  // Defaults go in first, and the service's values overwrite them key by key.
  std::map<std::string, std::string> values(defaultPoolSettings().begin(), defaultPoolSettings().end());
  for (const auto& s : poolSettings) values[s.Key] = s.Value;
  // values always has a pm entry because the defaults supply one. A mode the order table lacks
  // gets the dynamic order.
  auto order = poolSettingOrder().find(values["pm"]);
  if (order == poolSettingOrder().end()) order = poolSettingOrder().find("dynamic");
  std::vector<std::string> lines;
  std::set<std::string> written;
  for (const auto& key : order->second) {
    lines.push_back(key + " = " + values[key]);
    written.insert(key);
  }
  // The service's remaining keys follow in file order. insert() returns false for keys already
  // written, so each key appears once. For pm = static and pm.max_requests = 500, the output is
  // pm, pm.max_children (default), then pm.max_requests = 500.
  for (const auto& s : poolSettings) {
    if (!written.insert(s.Key).second) continue;
    lines.push_back(s.Key + " = " + values[s.Key]);
  }
  return lines;
}

std::string renderSettings(const std::vector<Setting>& settings) {
  // With no settings the pool file gains nothing, not even the header comment.
  if (settings.empty()) return "";
  std::string text = "\n; from php.ini in this service's .zun directory\n";
  for (const auto& line : SettingLines(settings)) text += line + "\n";
  return text;
}

std::vector<std::string> AllowedSettingKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, admin] : allowedSettings()) keys.push_back(key);
  // Relies on that map order, so the list in refusal messages comes out sorted.
  return keys;  // a std::map iterates in byte order
}

std::vector<std::string> AllowedPoolSettingKeys() {
  return {allowedPoolSettings().begin(), allowedPoolSettings().end()};
}

UpToDate PoolUpToDate(const Pool& pool) {
  // Bounded and regular: the reports read it too, and a pipe or a device
  // put in its place must neither hang nor fill them.
  auto data = osutil::ReadRegularFile(PoolFilePath(pool.Version, pool.Domain, pool.Service), 1 << 20);
  // Any read failure, including a missing file, gives false for both values. Otherwise the second
  // value is true.
  if (!data) return {false, false};
  if (*data == PoolFileContent(pool)) return {true, true};
  // An earlier version's file (no workspace line) of the same settings
  // applies them all the same.
  Pool unmarked = pool;
  unmarked.Workspace.clear();
  // The unmarked comparison counts only when the pool has a workspace; with an empty workspace it
  // would be the exact comparison already made above.
  return {!pool.Workspace.empty() && *data == PoolFileContent(unmarked), true};
}

}  // namespace zun::phpfpm
