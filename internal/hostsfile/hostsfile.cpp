#include "hostsfile.h"

#include "osutil/osutil.h"
#include "strfmt/strfmt.h"

namespace zun::hostsfile {
namespace {

struct Span {
  size_t begin = 0;      // the start marker
  size_t end = 0;        // past the end marker and its line feed, if any
  std::string_view body;  // between the start marker's line feed and the end marker
};

// The first block at or after pos: the start marker and a line feed, the
// shortest text up to the end marker (one line feed before it not counted),
// and a line feed after the end marker when there is one.
bool findBlock(std::string_view text, size_t pos, Span* out) {
  while (true) {
    size_t start = text.find(StartMarker, pos);
    if (start == std::string_view::npos) return false;
    size_t bodyBegin = start + StartMarker.size();
    if (bodyBegin < text.size() && text[bodyBegin] == '\n') {
      ++bodyBegin;
      size_t endMarker = text.find(EndMarker, bodyBegin);
      if (endMarker == std::string_view::npos) return false;
      size_t bodyEnd = endMarker;
      if (bodyEnd > bodyBegin && text[bodyEnd - 1] == '\n') --bodyEnd;
      out->begin = start;
      out->body = text.substr(bodyBegin, bodyEnd - bodyBegin);
      out->end = endMarker + EndMarker.size();
      if (out->end < text.size() && text[out->end] == '\n') ++out->end;
      return true;
    }
    pos = start + 1;
  }
}

// A hosts-file line without its comment: "#" starts one anywhere, so text
// after a host on the same line is never taken for another host.
std::string_view stripComment(std::string_view line) {
  auto hash = line.find('#');
  return hash == std::string_view::npos ? line : line.substr(0, hash);
}

std::string buildBlock(const std::set<std::string>& hosts) {
  std::string out(StartMarker);
  out += '\n';
  for (const auto& h : sortedKeys(hosts)) out += "127.0.0.1 " + h + "\n";
  out += EndMarker;
  out += '\n';
  return out;
}

std::string collapseBlankLines(std::string text) {
  while (text.find("\n\n\n") != std::string::npos) text = strfmt::ReplaceAll(text, "\n\n\n", "\n\n");
  return text;
}

// The file's text; a missing file reads as empty.
Result<std::string> readHosts() {
  auto data = osutil::ReadFile(Path());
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
  return p.empty() ? "/etc/hosts" : p;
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
      for (const auto& raw : strfmt::Split(span.body, "\n")) {
        std::string_view line = strfmt::TrimSpace(raw);
        if (line.empty() || line.front() == '#') continue;
        auto f = strfmt::Fields(stripComment(line));
        if (f.size() < 2 || f[0] != "127.0.0.1") continue;
        for (size_t i = 1; i < f.size(); ++i) out.hosts.insert(f[i]);
      }
      first = false;
    }
    out.rest.append(text.substr(pos, span.begin - pos));
    pos = span.end;
  }
  out.rest.append(text.substr(pos));
  return out;
}

Result<bool> EntryExists(const std::string& host) {
  auto text = readHosts();
  if (!text) return Fail(text.error());
  for (const auto& raw : strfmt::Split(*text, "\n")) {
    std::string_view line = strfmt::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto f = strfmt::Fields(stripComment(line));
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i] == host) return true;
    }
  }
  return false;
}

Error Add(const std::string& host) {
  auto text = readHosts();
  if (!text) return text.error();
  ParsedBlock parsed = parseBlockHosts(*text);
  parsed.hosts.insert(host);
  std::string block = buildBlock(parsed.hosts);
  std::string_view rest = parsed.rest;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
    rest.remove_suffix(1);
  }
  return writeHosts(rest.empty() ? block : std::string(rest) + "\n\n" + block);
}

Error Remove(const std::string& host) {
  auto text = readHosts();
  if (!text) return text.error();
  if (text->find(StartMarker) == std::string::npos) return {};
  ParsedBlock parsed = parseBlockHosts(*text);
  parsed.hosts.erase(host);
  std::string replacement = parsed.hosts.empty() ? "" : buildBlock(parsed.hosts);
  std::string result = *text;
  Span span;
  if (findBlock(*text, 0, &span)) result = text->substr(0, span.begin) + replacement + text->substr(span.end);
  return writeHosts(collapseBlankLines(result));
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
