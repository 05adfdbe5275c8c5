// Columns with elastic tab stops: a cell is text ended by a tab, and each
// column of a block of consecutive lines that all have that cell is as
// wide as its widest cell plus the padding. The text after a line's last
// tab is not a cell and is not padded.
#include "app.h"

namespace zun::cliapp {

namespace {

struct TabCell {
  std::string text;
  size_t width = 0;  // in characters
};

using TabLine = std::vector<TabCell>;  // the last one is the unterminated rest

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class TabFormatter {
 public:
  TabFormatter(std::vector<TabLine> lines, size_t padding, bool finalNewline)
      : lines_(std::move(lines)), padding_(padding), finalNewline_(finalNewline) {}

  std::string Run() {
    size_t size = 0;
    for (const auto& line : lines_) size += line.size() * (padding_ + 16);
    out_.reserve(size);
    format(0, lines_.size());
    return out_;
  }

 private:
  // Lays out lines [line0, line1) for the next column; a block starts at
  // the first line with a cell in that column and ends before the first
  // line without one.
  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines_[cur].size()) continue;
      writeLines(line0, cur);
      line0 = cur;
      size_t width = 0;
      for (; cur < line1 && column + 1 < lines_[cur].size(); ++cur) {
        width = std::max(width, lines_[cur][column].width + padding_);
      }
      widths_.push_back(width);
      format(line0, cur);
      widths_.pop_back();
      line0 = cur;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const TabLine& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        if (j < widths_.size() && widths_[j] > line[j].width) out_.append(widths_[j] - line[j].width, ' ');
      }
      if (i + 1 < lines_.size() || finalNewline_) out_ += '\n';
    }
  }

  std::vector<TabLine> lines_;
  size_t padding_;
  bool finalNewline_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string alignTabs(std::string_view text, size_t padding) {
  bool trailingNewline = !text.empty() && text.back() == '\n';
  if (trailingNewline) text.remove_suffix(1);
  std::vector<TabLine> lines;
  if (!text.empty() || trailingNewline) {
    size_t start = 0;
    while (true) {
      size_t end = text.find('\n', start);
      std::string_view raw = text.substr(start, end == std::string_view::npos ? end : end - start);
      TabLine line;
      line.reserve(8);
      size_t from = 0;
      while (true) {
        size_t tab = raw.find('\t', from);
        std::string_view cell = raw.substr(from, tab == std::string_view::npos ? tab : tab - from);
        line.push_back({std::string(cell), charCount(cell)});
        if (tab == std::string_view::npos) break;
        from = tab + 1;
      }
      lines.push_back(std::move(line));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return TabFormatter(std::move(lines), padding, trailingNewline).Run();
}

}  // namespace zun::cliapp
