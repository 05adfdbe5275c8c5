// A titled report printed as text or collected for JSON, and the small
// formatters of the status views.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio/jsonio.h"
#include "osutil/stream.h"
#include "strfmt/strfmt.h"

namespace zun::cliapp {

// Colours of the terminal palette.
namespace color = strfmt::color;

struct reportField {
  std::string Label;
  std::string Value;
};

struct reportCheck {
  std::string Section;
  std::string Level;
  std::string Message;
  std::vector<std::string> Notes;
};

jsonio::Value toJSON(const reportField& f);
jsonio::Value toJSON(const reportCheck& c);

// A titled report printed as text, or (in JSON mode) only collected.
class reporter {
 public:
  reporter(osutil::Writer* out, bool color) : out_(out), color_(color) {}

  template <class... A>
  void Line(std::string_view format, const A&... args) {
    write(strfmt::Sprintf(format, args...) + "\n");
  }
  void Blank() { write("\n"); }
  void Section(const std::string& name);
  void Field(const std::string& label, const std::string& value);
  template <class... A>
  void OK(std::string_view format, const A&... args) {
    status("ok", strfmt::Sprintf(format, args...));
  }
  template <class... A>
  void Warn(std::string_view format, const A&... args) {
    status("warn", strfmt::Sprintf(format, args...));
  }
  template <class... A>
  void Fail(std::string_view format, const A&... args) {
    status("fail", strfmt::Sprintf(format, args...));
  }
  template <class... A>
  void Item(std::string_view format, const A&... args) {
    std::string text = strfmt::Sprintf(format, args...);
    write("      " + text + "\n");
    attach(text);
  }
  template <class... A>
  void Note(std::string_view format, const A&... args) {
    std::string text = strfmt::Sprintf(format, args...);
    write("[INFO] " + text + "\n");
    attach(text);
  }
  const std::vector<reportField>& Fields() const { return fields_; }
  const std::vector<reportCheck>& Checks() const { return checks_; }
  bool color() const { return color_; }

  void status(const std::string& level, const std::string& message);

 private:
  void write(std::string_view text) { out_->Write(text); }
  void attach(const std::string& text);

  osutil::Writer* out_;
  bool color_;
  std::string section_;
  std::vector<reportField> fields_;
  std::vector<reportCheck> checks_;
};

inline std::string colorize(bool useColor, const char* code, const std::string& text) {
  return strfmt::Colorize(useColor, code, text);
}
inline std::string tag(bool useColor, const char* code, const std::string& glyph, const std::string& plain) {
  return strfmt::Tag(useColor, code, glyph, plain);
}
std::string formatPercent(double value);
std::string formatBytes(int64_t bytes);
inline std::string formatUptime(int64_t seconds) { return strfmt::FormatUptime(seconds); }
// Where a continuation line of an "ERROR: " or "[WARN] " line starts: under
// the message, whose prefixes are both this wide.
// The Security section where files have access lists: its one "ok" check,
// which says how many files' lists were read, or the warning that lists
// the private files every account may read.
void reportPrivateFileAccess(reporter& r, size_t checked, const std::vector<std::string>& open,
                             const std::string& user);
// Lines of tab-ended cells laid out in columns: each column as wide as its
// widest cell (in characters) plus padding; the rest of a line after its
// last tab is not padded.
std::string alignTabs(std::string_view text, size_t padding = 3);


}  // namespace zun::cliapp
