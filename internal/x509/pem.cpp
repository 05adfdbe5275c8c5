/*
 * Extracts PEM blocks of one type as their base64 text and re-encodes DER bytes as a PEM
 * certificate. pemBodies splits the input into right-trimmed lines and pairs each BEGIN line with
 * its matching END line. FirstCertificateBody takes the first CERTIFICATE body. PEMFromDER does
 * the reverse encoding.
 */
#include <cstdint>

#include "pem.h"
#include "x509.h"

namespace zun::x509 {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The type named by a "-----BEGIN <type>-----" line; false when the line
// is not one.
bool beginType(std::string_view line, std::string_view* type) {
  // The size check keeps the length subtraction below from going negative.
  if (!line.starts_with(kBegin) || !line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size()) {
    return false;
  }
  *type = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
  return true;
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> pemBodies(std::string_view pem, std::string_view type) {
  std::vector<std::string_view> lines;
  // Using <= makes an input that ends in '\n' yield a final empty line, and an empty input yield
  // one empty line.
  for (size_t at = 0; at <= pem.size();) {
    size_t nl = pem.find('\n', at);
    if (nl == std::string_view::npos) nl = pem.size();
    // Trimming the '\r' lets CRLF files match the END line exactly.
    lines.push_back(trimEnd(pem.substr(at, nl - at)));
    at = nl + 1;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (!beginType(lines[i], &name)) continue;
    std::string end = std::string(kEnd) + std::string(name) + std::string(kDashes);
    std::string body;
    bool headers = false;
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != end; ++j) {
      // A line with a colon is taken as a header, and a block with headers is not returned.
      if (lines[j].find(':') != std::string_view::npos) headers = true;
      for (char c : lines[j]) {
        // Spaces and tabs inside lines are dropped; the body is the joined base64 text, not
        // decoded.
        if (c != ' ' && c != '\t') body += c;
      }
    }
    // Once an END line is missing, no later BEGIN is searched for.
    if (j == lines.size()) break;  // no end line: nothing further is a block
    if (name == type && !headers) out.push_back(std::move(body));
    // Blocks of other types are skipped whole, so scanning resumes after their END line.
    i = j;
  }
  return out;
}

std::string FirstCertificateBody(std::string_view pem) {
  auto bodies = pemBodies(pem, "CERTIFICATE");
  return bodies.empty() ? "" : bodies.front();
}

std::string PEMFromDER(std::string_view der) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < der.size(); i += 3) {
    // Up to three bytes are packed into 24 bits. With a 4-byte input, the second group has one
    // byte and gives two characters plus "==".
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(der[i])) << 16;
    if (i + 1 < der.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(der[i + 1])) << 8;
    if (i + 2 < der.size()) n |= static_cast<unsigned char>(der[i + 2]);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < der.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < der.size() ? kAlphabet[n & 63] : '=';
  }
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // Lines are cut at 64 characters as PEM writes them; an empty input gives only the BEGIN and END
  // lines.
  for (size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

}  // namespace zun::x509
