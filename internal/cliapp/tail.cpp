// Reading log files: the last lines of an open file, and following a log
// as it grows (host logs).
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>

#include "app.h"
#include "cliapp/host_internal.h"
#include "osutil/file.h"

namespace zun::cliapp {

namespace {

constexpr size_t kLineBufferStart = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
// A pass of the follow loop reads what was added in pieces of this size, so
// a log that grew by gigabytes between two passes is printed, not loaded.
constexpr size_t kFollowChunk = 1024 * 1024;

}  // namespace

Result<std::vector<std::string>> lastNLines(osutil::File& file, int n) {
  std::deque<std::string> window;
  auto keep = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    window.emplace_back(line);
    if (window.size() > static_cast<size_t>(std::max(n, 0))) window.pop_front();
  };
  // The start of a line whose end was not read yet: it grows with the
  // longest line, up to the limit.
  std::string pending;
  std::string buf(kLineBufferStart, '\0');
  while (true) {
    auto got = file.Read(buf.data(), buf.size());
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    size_t start = 0;
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
      std::string_view piece = chunk.substr(start, nl - start);
      if (pending.size() + piece.size() >= kMaxLine) {
        return Fail(Errorf("read %s: a line is longer than 1 MiB", file.Name()));
      }
      if (pending.empty()) {
        keep(piece);
      } else {
        pending.append(piece);
        keep(pending);
        pending.clear();
      }
      start = nl + 1;
    }
    pending.append(chunk.substr(start));
    if (pending.size() >= kMaxLine) return Fail(Errorf("read %s: a line is longer than 1 MiB", file.Name()));
  }
  if (!pending.empty()) keep(pending);
  return std::vector<std::string>(window.begin(), window.end());
}

int tailLineCount(const std::string& text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return 100;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 100;
    n = n * 10 + (c - '0');
  }
  // More lines than any window can hold is the whole file.
  return neg || n < 1 ? 100 : static_cast<int>(std::min<int64_t>(n, INT32_MAX));
}

Error tailFollowUntil(osutil::Writer* w, const std::string& path, const std::string& countText,
                      const std::function<bool()>& stop, std::chrono::milliseconds interval) {
  int n = tailLineCount(countText);
  auto file = osutil::File::OpenRegular(path);
  if (!file) return Errorf("cannot open log file: %s: %w", path, file.error());
  auto lines = lastNLines(*file, n);
  if (!lines) return lines.error();
  for (const auto& line : *lines) w->Write(line + "\n");
  auto info = file->Stat();
  uint64_t offset = info ? static_cast<uint64_t>(info->size) : 0;
  std::string buf;
  while (!stop()) {
    if (auto now = file->Stat()) {
      uint64_t size = static_cast<uint64_t>(now->size);
      if (size < offset) {
        // Truncated: the next pass prints it from its start.
        offset = 0;
      } else {
        while (offset < size) {
          buf.resize(std::min<uint64_t>(size - offset, kFollowChunk));
          auto got = file->ReadAt(buf.data(), buf.size(), offset);
          if (!got || *got == 0) break;
          w->Write(std::string_view(buf.data(), *got));
          offset += *got;
        }
      }
    }
    std::this_thread::sleep_for(interval);
  }
  return {};
}

Error tailFollow(osutil::Writer* w, const std::string& path, const std::string& countText) {
  return tailFollowUntil(
      w, path, countText, [] { return false; }, std::chrono::milliseconds(500));
}

}  // namespace zun::cliapp
