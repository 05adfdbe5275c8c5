#include "hostsfile.h"

#include <algorithm>

#include "osutil/file.h"
#include "osutil/osutil.h"
#include "strfmt/strfmt.h"

namespace zun::hostsfile {
namespace {

struct Span {
  size_t begin = 0;       // the start marker
  size_t end = 0;         // past the end marker and its line end, if any
  std::string_view body;  // between the start marker's line end and the end marker
  std::string_view eol;   // the start marker's line end: "\n" or "\r\n"
};

// Length of the line end at pos: 1 for "\n", 2 for "\r\n", 0 for none.
size_t lineEndAt(std::string_view text, size_t pos) {
  if (pos < text.size() && text[pos] == '\n') return 1;
  if (pos + 1 < text.size() && text[pos] == '\r' && text[pos + 1] == '\n') return 2;
  return 0;
}

// The first block at or after pos: the start marker and its line end, the
// text up to the next end marker (one line end before it not counted), and
// the end marker's own line end when there is one. A body never holds a
// start marker: a stray one (left without its end marker) and the operator's
// lines after it stay outside, the block starting at the last start marker
// before the end marker. Line ends may be "\n" or "\r\n".
bool findBlock(std::string_view text, size_t pos, Span* out) {
  while (true) {
    size_t start = text.find(StartMarker, pos);
    if (start == std::string_view::npos) return false;
    size_t eolLen = lineEndAt(text, start + StartMarker.size());
    if (eolLen == 0) {
      pos = start + 1;
      continue;
    }
    size_t bodyBegin = start + StartMarker.size() + eolLen;
    size_t endMarker = text.find(EndMarker, bodyBegin);
    if (endMarker == std::string_view::npos) return false;
    for (size_t next = text.find(StartMarker, bodyBegin); next < endMarker;
         next = text.find(StartMarker, next + 1)) {
      if (size_t len = lineEndAt(text, next + StartMarker.size())) {
        start = next;
        eolLen = len;
        bodyBegin = next + StartMarker.size() + len;
      }
    }
    size_t bodyEnd = endMarker;
    if (bodyEnd > bodyBegin && text[bodyEnd - 1] == '\n') --bodyEnd;
    if (bodyEnd > bodyBegin && text[bodyEnd - 1] == '\r') --bodyEnd;
    out->begin = start;
    out->body = text.substr(bodyBegin, bodyEnd - bodyBegin);
    out->eol = text.substr(start + StartMarker.size(), eolLen);
    out->end = endMarker + EndMarker.size();
    out->end += lineEndAt(text, out->end);
    return true;
  }
}

// The line end the file uses: that of its first line ("\n" when it has
// none).
std::string_view fileLineEnd(std::string_view text) {
  size_t lf = text.find('\n');
  return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// A hosts-file line without its comment: "#" starts one anywhere, so text
// after a host on the same line is never taken for another host.
std::string_view stripComment(std::string_view line) {
  auto hash = line.find('#');
  return hash == std::string_view::npos ? line : line.substr(0, hash);
}

std::string buildBlock(const std::set<std::string>& hosts, std::string_view eol) {
  std::string out(StartMarker);
  out += eol;
  for (const auto& h : sortedKeys(hosts)) {
    out += "127.0.0.1 " + h;
    out += eol;
  }
  out += EndMarker;
  out += eol;
  return out;
}

// Runs of three or more line ends become two (one blank line), each line
// end kept as it was written.
std::string collapseBlankLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t run = 0;
    while (size_t n = lineEndAt(text, i)) {
      if (run++ < 2) out.append(text.substr(i, n));
      i += n;
    }
    if (run == 0) out += text[i++];
  }
  return out;
}

// Whether the line maps the host to the loopback address (empty lines and
// comments map nothing).
bool lineMapsHost(std::string_view raw, const std::string& host) {
  std::string_view line = strfmt::TrimSpace(raw);
  if (line.empty() || line.front() == '#') return false;
  auto f = strfmt::Fields(stripComment(line));
  if (f.size() < 2 || f[0] != "127.0.0.1") return false;
  for (size_t i = 1; i < f.size(); ++i) {
    if (strfmt::EqualFold(f[i], host)) return true;
  }
  return false;
}

// A loopback line for the host after any start marker and before the end
// marker that follows it (or the end of the file): an entry of a block that
// a rewrite does not reach, a second block or one whose end marker is
// missing. Empty when there is none. One pass over the text: a start marker
// inside the span of an earlier one adds only the rest of its own line, and
// that rest is read up to its first "#" (the next marker at the latest), so
// a file of stray markers costs no more than its size.
std::string managedLineLeft(std::string_view text, const std::string& host) {
  size_t start = text.find(StartMarker);
  while (start != std::string_view::npos) {
    size_t from = start + StartMarker.size();
    size_t to = text.find(EndMarker, from);
    size_t stop = to == std::string_view::npos ? text.size() : to;
    strfmt::Lines lines(text.substr(from, stop - from));
    for (std::string_view line; lines.Next(&line);) {
      if (lineMapsHost(line, host)) return std::string(strfmt::TrimSpace(line));
    }
    size_t lineEnd = 0;
    for (size_t inner = text.find(StartMarker, from); inner < stop; inner = text.find(StartMarker, inner + 1)) {
      size_t rest = inner + StartMarker.size();
      if (lineEnd < rest) lineEnd = std::min(text.find('\n', rest), stop);
      size_t end = std::min(text.find('#', rest), lineEnd);
      if (lineMapsHost(text.substr(rest, end - rest), host)) {
        return std::string(strfmt::TrimSpace(text.substr(rest, lineEnd - rest)));
      }
    }
    if (to == std::string_view::npos) break;
    start = text.find(StartMarker, to);
  }
  return "";
}

// Far above the largest block lists people keep in a hosts file, and low
// enough that a file without end (a link to /dev/zero) cannot take the
// machine's memory.
constexpr size_t kMaxHostsFile = 64 * 1024 * 1024;

// The file's text; a missing file reads as empty. Only a regular file is
// read: a named pipe in its place would hold the run up for good.
Result<std::string> readHosts() {
  auto data = osutil::ReadRegularFile(Path(), kMaxHostsFile);
  if (!data) {
    if (errors::IsNotExist(data.error())) return std::string();
    return Fail(data.error());
  }
  return data;
}

Error writeHosts(const std::string& text) { return osutil::WriteFilePrivileged(Path(), text); }

}  // namespace

std::string Path() {
  std::string p = osutil::Getenv("ZUN_HOSTS_FILE");
  return p.empty() ? systemPath() : p;
}

std::vector<std::string> sortedKeys(const std::set<std::string>& hosts) {
  return std::vector<std::string>(hosts.begin(), hosts.end());  // std::set: ascending byte order
}

ParsedBlock parseBlockHosts(std::string_view text) {
  ParsedBlock out;
  Span span;
  size_t pos = 0;
  bool first = true;
  while (findBlock(text, pos, &span)) {
    if (first) {
      strfmt::Lines lines(span.body);
      for (std::string_view raw; lines.Next(&raw);) {
        std::string_view line = strfmt::TrimSpace(raw);
        if (line.empty() || line.front() == '#') continue;
        auto f = strfmt::Fields(stripComment(line));
        if (f.size() < 2 || f[0] != "127.0.0.1") continue;
        for (size_t i = 1; i < f.size(); ++i) out.hosts.insert(f[i]);
      }
      out.eol = span.eol;
      first = false;
    }
    out.rest.append(text.substr(pos, span.begin - pos));
    pos = span.end;
  }
  out.rest.append(text.substr(pos));
  return out;
}

Result<bool> EntryExists(const std::string& host) {
  auto address = EntryAddress(host);
  if (!address) return Fail(address.error());
  return !address->empty();
}

Result<std::string> EntryAddress(const std::string& host) {
  auto text = readHosts();
  if (!text) return Fail(text.error());
  strfmt::Lines lines(*text);
  for (std::string_view raw; lines.Next(&raw);) {
    std::string_view line = strfmt::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto f = strfmt::Fields(stripComment(line));
    for (size_t i = 1; i < f.size(); ++i) {
      if (strfmt::EqualFold(f[i], host)) return std::string(f[0]);
    }
  }
  return std::string();
}

Result<std::vector<HostLine>> LinesNaming(const std::string& host) {
  auto text = readHosts();
  if (!text) return Fail(text.error());
  std::vector<std::pair<size_t, size_t>> blocks;
  Span span;
  for (size_t pos = 0; findBlock(*text, pos, &span); pos = span.end) blocks.emplace_back(span.begin, span.end);
  std::vector<HostLine> out;
  size_t at = 0;
  int number = 0;
  strfmt::Lines lines(*text);
  for (std::string_view raw; lines.Next(&raw);) {
    ++number;
    size_t begin = at;
    at += raw.size() + 1;
    std::string_view line = strfmt::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto f = strfmt::Fields(stripComment(line));
    for (size_t i = 1; i < f.size(); ++i) {
      if (!strfmt::EqualFold(f[i], host)) continue;
      bool managed = std::any_of(blocks.begin(), blocks.end(),
                                 [&](const auto& b) { return begin > b.first && begin < b.second; });
      out.push_back({number, std::string(line), std::string(f[0]), managed});
      break;
    }
  }
  return out;
}

namespace {

// Host names in the block are one entry whatever their letter case, as
// the resolver reads them.
bool holdsHost(const std::set<std::string>& hosts, const std::string& host) {
  for (const auto& h : hosts) {
    if (strfmt::EqualFold(h, host)) return true;
  }
  return false;
}

}  // namespace

Error Add(const std::string& host) {
  auto text = readHosts();
  if (!text) return text.error();
  // The system's file gone (or a link to nothing): the one written in its
  // place holds the system's own lines too.
  if (text->empty() && Path() == systemPath() && !osutil::Stat(Path())) *text = standardLines();
  ParsedBlock parsed = parseBlockHosts(*text);
  if (!holdsHost(parsed.hosts, host)) parsed.hosts.insert(host);
  std::string_view eol = parsed.eol.empty() ? fileLineEnd(*text) : std::string_view(parsed.eol);
  std::string block = buildBlock(parsed.hosts, eol);
  std::string_view rest = parsed.rest;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
    rest.remove_suffix(1);
  }
  if (rest.empty()) return writeHosts(block);
  return writeHosts(std::string(rest) + std::string(eol) + std::string(eol) + block);
}

Error Remove(const std::string& host) {
  auto text = readHosts();
  if (!text) return text.error();
  if (text->find(StartMarker) == std::string::npos) return {};
  ParsedBlock parsed = parseBlockHosts(*text);
  std::erase_if(parsed.hosts, [&](const std::string& h) { return strfmt::EqualFold(h, host); });
  std::string result = *text;
  Span span;
  if (findBlock(*text, 0, &span)) {
    std::string replacement = parsed.hosts.empty() ? "" : buildBlock(parsed.hosts, span.eol);
    result = text->substr(0, span.begin) + replacement + text->substr(span.end);
  }
  result = collapseBlankLines(result);
  // A removal that leaves the entry in the file is not one.
  if (std::string line = managedLineLeft(result, host); !line.empty()) {
    return Errorf("cannot remove %s from %s: the line %q stays after a start marker whose block zun cannot rewrite "
                  "(its end marker is missing, or it is a second block); remove that line by hand",
                  host, Path(), line);
  }
  return writeHosts(result);
}

Result<std::vector<std::string>> ListHosts() {
  auto text = readHosts();
  if (!text) return Fail(text.error());
  return sortedKeys(parseBlockHosts(*text).hosts);
}

Error RemoveAll() {
  auto text = readHosts();
  if (!text) return text.error();
  if (text->find(StartMarker) == std::string::npos) return {};
  return writeHosts(collapseBlankLines(parseBlockHosts(*text).rest));
}

}  // namespace zun::hostsfile
