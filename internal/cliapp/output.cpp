// Reports, colour rules and the small formatters of the status views.
#include "app.h"
#include "osutil/osutil.h"

namespace zun::cliapp {

// Each field becomes an object with exactly two keys, "label" and "value", taken as they stand.
jsonio::Value toJSON(const reportField& f) {
  jsonio::Value v = jsonio::Value::object();
  v["label"] = f.Label;
  v["value"] = f.Value;
  return v;
}

// The "notes" key is written only when the check has notes, so checks without notes carry just
// section, level and message.
jsonio::Value toJSON(const reportCheck& c) {
  jsonio::Value v = jsonio::Value::object();
  v["section"] = c.Section;
  v["level"] = c.Level;
  v["message"] = c.Message;
  if (!c.Notes.empty()) v["notes"] = jsonio::StringArray(c.Notes);
  return v;
}

// The name is kept so each later status line is recorded under this section until the next call.
void reporter::Section(const std::string& name) {
  write(name + "\n");
  section_ = name;
}

// The label is left-aligned and padded to 14 columns, so values line up under one another. Each
// pair is also kept for the JSON form.
void reporter::Field(const std::string& label, const std::string& value) {
  write(strfmt::Sprintf("  %-14s: %s\n", label, value));
  fields_.push_back({label, value});
}

// Only "ok" and "warn" are recognised: any other level, including a misspelled one, gets the red
// cross. Each check starts with no notes.
void reporter::status(const std::string& level, const std::string& message) {
  std::string glyph;
  const char* code;
  if (level == "ok") {
    glyph = "✓", code = color::Green;
  } else if (level == "warn") {
    glyph = "⚠", code = color::Yellow;
  } else {
    glyph = "✗", code = color::Red;
  }
  write(strfmt::Sprintf("  %s %s\n", colorize(color_, code, glyph), message));
  checks_.push_back({section_, level, message, {}});
}

// A note goes to the most recent check. Before any check exists it is dropped without a message.
void reporter::attach(const std::string& text) {
  if (!checks_.empty()) checks_.back().Notes.push_back(text);
}

// In JSON mode the text goes to one shared discarding writer with colour off, while fields and
// checks are still collected.
reporter Context::newReporter(bool jsonMode) {
  static osutil::DiscardWriter discard;
  if (jsonMode) return reporter(&discard, false);
  return reporter(Out, colorEnabled());
}

// NO_COLOR set to any non-empty value turns colour off. A writer without a file descriptor
// (negative fd) is never coloured.
bool Context::colorEnabled() const {
  if (!osutil::Getenv("NO_COLOR").empty()) return false;
  int fd = Out->Fd();
  if (fd < 0) return false;
  return osutil::IsTerminal(fd);
}

std::string formatPercent(double value) { return strfmt::Sprintf("%.1f%%", value); }

// Sizes use binary steps and integer division below a gigabyte. For example, 1610612736 gives
// "1.5gb", 5500000 gives "5mb", 2048 gives "2kb" and 500 gives "500b".
std::string formatBytes(int64_t bytes) {
  constexpr int64_t kGB = int64_t{1} << 30;
  constexpr int64_t kMB = int64_t{1} << 20;
  if (bytes >= kGB) return strfmt::Sprintf("%.1fgb", static_cast<double>(bytes) / static_cast<double>(kGB));
  if (bytes >= kMB) return strfmt::Sprintf("%dmb", bytes / kMB);
  if (bytes < 1024) return strfmt::Sprintf("%db", bytes);
  return strfmt::Sprintf("%dkb", bytes / 1024);
}

}  // namespace zun::cliapp
