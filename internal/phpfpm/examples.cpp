// The reference copies written beside a service's settings files
// (.zun/php.ini.example and .zun/php-fpm.ini.example): comment lines only,
// saying where the real file goes, what it does, which keys it takes and
// how to apply it.
#include "phpfpm.h"
#include "strfmt/strfmt.h"

namespace zun::phpfpm {
namespace {

class exampleFile {
 public:
  explicit exampleFile(const std::string& title) {
    const std::string rule = "; " + std::string(60, '=');
    line(rule);
    line("; " + title + " -- REFERENCE ONLY (not loaded)");
    line(rule);
    line(";");
    line("; This file is not active. zun rewrites it every time this service's");
    line("; pool is rendered, so do not edit it in place.");
    line(";");
  }

  void line(const std::string& text) { text_ += text + "\n"; }

  void keys(const std::vector<std::string>& keys) {
    line(";");
    line("; Every line is a plain `key = value`, without [sections]. An");
    line("; unsupported key, a duplicate key or a malformed line is an error");
    line("; that stops the pool from being rendered rather than a skipped line,");
    line("; so no setting is ever silently dropped.");
    line(";");
    line("; Supported keys:");
    for (const auto& key : keys) line(";   " + key);
  }

  void example(const std::vector<std::string>& lines) {
    line(";");
    line("; Example:");
    line(";");
    for (const auto& l : lines) line(";     " + l);
    line(";");
    line("; Apply with: zun service reload <domain>/<service>");
    line("; (zun deploy applies it too, as part of a deploy.)");
  }

  std::string String() const { return text_; }

 private:
  std::string text_;
};

exampleFile newExampleFile(const std::string& title) { return exampleFile(title); }

}  // namespace

std::string renderPHPSettingsExample(const std::string& settingsPath, const std::string& phpVersion) {
  auto f = newExampleFile("zun per-service PHP settings");
  f.line("; To set PHP options for this service only, create:");
  f.line(";     " + settingsPath);
  f.line("; zun reads that file and renders its settings into this service's own");
  f.line("; php-fpm pool for PHP " + phpVersion + ". php itself does not read it, so only the");
  f.line("; keys listed below are supported. Most keys become php_value[...] lines,");
  f.line("; which the application can still override with ini_set(); the few that");
  f.line("; PHP classifies as PHP_INI_SYSTEM become php_admin_value[...], because");
  f.line("; php_value cannot set those at all.");
  f.keys(AllowedSettingKeys());
  f.example({"memory_limit = 512M", "upload_max_filesize = 64M", "post_max_size = 64M", "max_execution_time = 120"});
  return f.String();
}

std::string renderPHPPoolSettingsExample(const std::string& settingsPath, const std::string& phpVersion) {
  auto f = newExampleFile("zun per-service php-fpm pool settings");
  f.line("; To tune the process manager for this service only, create:");
  f.line(";     " + settingsPath);
  f.line("; Its lines are php-fpm pool directives for PHP " + phpVersion + ", written into this");
  f.line("; service's pool as they are. They govern the worker processes; PHP ini");
  f.line("; settings such as memory_limit go in php.ini instead. Anything not set");
  f.line(strfmt::Sprintf("; keeps zun's default, pm = dynamic with pm.max_children = %d; setting", DefaultMaxChildren));
  f.line("; pm = static or pm = ondemand switches the block to the directives that");
  f.line("; mode uses.");
  f.keys(AllowedPoolSettingKeys());
  f.example({"pm = dynamic", "pm.max_children = 40", "pm.start_servers = 8", "pm.min_spare_servers = 4",
             "pm.max_spare_servers = 12"});
  return f.String();
}

}  // namespace zun::phpfpm
