/*
 * Writes Value trees as indented JSON text and reads text back into Value trees through a SAX
 * event builder. Marshal recurses through write, which hands strings to writeString and numbers to
 * writeNumber. parse drives the library's sax_parse with a Builder that keeps one frame per open
 * array or object and moves each finished value into its parent or into the root. The Read*
 * functions find members through Member, which ignores letter case and scans from the end, so the
 * way the builder places repeated keys decides which value they see. Failures come back as error
 * values, since parse catches what the library throws.
 */
#include "jsonio.h"

#include <algorithm>
#include <limits>
#include <cmath>

#include "strfmt/strfmt.h"

namespace zun::jsonio {
namespace {

const char kHex[] = "0123456789abcdef";

// ASCII bytes are escaped one at a time; a byte of 0x80 or more starts a multi-byte sequence that
// DecodeRune measures, and a negative code point marks it as undecodable.
void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    int32_t cp = 0;
    size_t len = strfmt::DecodeRune(s, i, &cp);
    if (cp < 0) {
      out += "\\ufffd";
      // Only the byte at i is skipped, and decoding starts again at the next byte.
      ++i;
      continue;
    }
    // These two code points are valid UTF-8 but are still written as escapes instead of raw bytes.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void writeNumber(std::string& out, const Value& v) {
  // The unsigned check comes first so values above the int64 range print exactly.
  if (v.is_number_integer()) {
    out += v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                  : std::to_string(v.get<int64_t>());
    return;
  }
  double d = v.get<double>();
  // JSON has no literal for NaN or infinity, so they become null.
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";
    return;
  }
  out += strfmt::FormatFloat(d, 'g', -1);
}

// depth is the indentation level, and newline writes two spaces per level: a member of the
// top-level object starts with "\n  ". Empty containers stay on one line as {} or [].
void write(std::string& out, const Value& v, int depth) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeString(out, it.key());
        out += ": ";
        write(out, it.value(), depth + 1);
      }
      // The closing bracket goes on its own line at the container's own indent.
      newline(depth);
      out += '}';
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, item, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Value::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      writeNumber(out, v);
      return;
    // Null and any other kind, such as binary, are written as null.
    default:
      out += "null";
  }
}

}  // namespace

std::string Marshal(const Value& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

namespace {

// Builds the document from the parser's events. Unlike the library's own
// builder it limits the nesting depth, and a key repeated in one object
// keeps the later value at the later place (so among keys that differ only
// in letter case, the last one written is the one a reader finds).
class Builder {
 public:
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t d, const std::string&) { return put(Value(d)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t& b) { return put(Value::binary(std::move(b))); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  // The key waits in the innermost frame until put receives its value.
  bool key(std::string& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  // Members are reordered only when a key in this object repeated, which is the case when last is
  // non-empty.
  bool end_object() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (!f.last.empty()) f.value = reordered(f);
    return put(std::move(f.value));
  }
  bool end_array() {
    Value arr = std::move(frames_.back().value);
    frames_.pop_back();
    return put(std::move(arr));
  }
  // Returning false stops sax_parse; parse then reports the kept message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = error_.find("] "); error_.starts_with("[json.exception") && pos != std::string::npos) {
      error_ = error_.substr(pos + 2);
    }
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value value;  // the array or object being filled
    std::string key;
    size_t seen = 0;  // members read so far, repeats included
    // After the first repeated key: for each member, when its latest copy
    // was read (empty while no key has been repeated).
    std::vector<size_t> last;
  };

  // The object's members ordered by where their latest copy stood.
  static Value reordered(Frame& f) {
    // For keys read as a, b, a: last becomes [2, 1], so the order sorts to b, a. The values are
    // moved out of f, and the keys are copied.
    auto& members = f.value.get_ref<Value::object_t&>();
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Every entry of last is distinct, because each entry is an original position below the member
    // count or a distinct read count, so the unstable sort still gives one order.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return f.last[a] < f.last[b]; });
    Value out = Value::object();
    auto& sorted = out.get_ref<Value::object_t&>();
    sorted.reserve(members.size());
    auto first = members.begin();
    for (size_t i : order) {
      auto& member = *(first + static_cast<std::ptrdiff_t>(i));
      sorted.emplace(member.first, std::move(member.second));
    }
    return out;
  }

  bool open(Value value) {
    // frames_ holds the open containers; once 500 are open, the next opening fails.
    if (frames_.size() >= kMaxDepth) {
      error_ = strfmt::Sprintf("parse error: nested deeper than %d levels", static_cast<int>(kMaxDepth));
      return false;
    }
    frames_.push_back(Frame{std::move(value), {}, 0, {}});
    return true;
  }

  bool put(Value v) {
    // With no open container, the value is the whole document.
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(v));
      return true;
    }
    auto& members = f.value.get_ref<Value::object_t&>();
    // find matches case-sensitively, so keys that differ only in case become separate members, and
    // Member later picks the last of them.
    if (auto it = members.find(f.key); it != members.end()) {
      it->second = std::move(v);
      // Until now every member stood where it was read.
      if (f.last.empty()) {
        f.last.resize(members.size());
        for (size_t i = 0; i < f.last.size(); ++i) f.last[i] = i;
      }
      // A repeated key moves the member's recorded place to the current read count.
      f.last[static_cast<size_t>(it - members.begin())] = f.seen;
    } else {
      members.emplace(std::move(f.key), std::move(v));
      // Once repeats are tracked, each new member also records where it was read.
      if (!f.last.empty()) f.last.push_back(f.seen);
    }
    ++f.seen;
    return true;
  }

  std::vector<Frame> frames_;
  Value root_;
  std::string error_;
};

// A number that is not an integer, written so that it reads as one.
std::string fractionText(double d) {
  // Text that is all digits, such as "5", gains ".0"; text containing a point, an exponent or n/N
  // is left as it is.
  std::string text = strfmt::FormatFloat(d, 'g', -1);
  if (text.find_first_of(".eEnN") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

namespace {

// strict makes the parser reject anything after the first value, while ParseFirst stops once that
// value is complete. An empty builder message falls back to "parse error".
Result<Value> parse(std::string_view text, bool strict) {
  Builder builder;
  try {
    if (!Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, strict)) {
      return Fail(errors::New(builder.error().empty() ? "parse error" : builder.error()));
    }
  } catch (const std::exception& e) {
    return Fail(errors::New(e.what()));
  }
  return std::move(builder.root());
}

}  // namespace

Result<Value> Parse(std::string_view text) { return parse(text, true); }

Result<Value> ParseFirst(std::string_view text) { return parse(text, false); }

// The scan runs from the end so the last case-insensitive match wins. It is always linear, because
// the hash index cannot fold case.
const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const Value::object_t&>();
  for (auto it = members.end(); it != members.begin();) {
    --it;
    if (strfmt::EqualFold(it->first, key)) return &it->second;
  }
  return nullptr;
}

std::string TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "null";
  }
}

// For an array under key "x" and want "string": "json: cannot unmarshal array into field x of type
// string".
Error TypeError(const Value& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", TypeName(v), std::string(key),
                std::string(want));
}

Error ReadString(const Value& obj, std::string_view key, std::string* out) {
  const Value* v = Member(obj, key);
  // An absent or null member leaves *out untouched and is not an error.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, key, "string");
  *out = v->get<std::string>();
  return {};
}

Error ReadBool(const Value& obj, std::string_view key, bool* out) {
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  *out = v->get<bool>();
  return {};
}

namespace {

// An integer member within [lo, hi]; the type name goes into the errors.
template <class Int>
Error readInteger(const Value& obj, std::string_view key, Int* out, std::string_view type) {
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  auto numberError = [&](const std::string& number) {
    return Errorf("json: cannot unmarshal number %s into field %s of type %s", number, std::string(key),
                  std::string(type));
  };
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    // The unsigned value is compared as uint64_t. For Int = int, 3000000000 exceeds 2147483647 and
    // gives "cannot unmarshal number 3000000000 into field ... of type int".
    if (n > static_cast<uint64_t>(hi)) return numberError(std::to_string(n));
    *out = static_cast<Int>(n);
    return {};
  }
  // Reached only for values the library stores as signed, since unsigned ones returned above.
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n < lo || n > hi) return numberError(std::to_string(n));
    *out = static_cast<Int>(n);
    return {};
  }
  // A float is never accepted, even a whole one: 2.0 is reported with fractionText's text.
  if (v->is_number_float()) return numberError(fractionText(v->get<double>()));
  return TypeError(*v, key, type);
}

}  // namespace

Error ReadInt(const Value& obj, std::string_view key, int* out) { return readInteger(obj, key, out, "int"); }

Error ReadInt(const Value& obj, std::string_view key, int64_t* out) { return readInteger(obj, key, out, "int64"); }

Error ReadStringList(const Value& obj, std::string_view key, std::vector<std::string>* out) {
  const Value* v = Member(obj, key);
  // Absent keeps *out, while null empties it.
  if (!v) return {};
  if (v->is_null()) {
    out->clear();
    return {};
  }
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  // The list is built aside, so an item of the wrong type leaves *out unchanged.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    // A null item becomes an empty string.
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return TypeError(item, key, "string");
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

Value StringArray(const std::vector<std::string>& list) {
  // Starting from array() makes an empty list marshal as [] and not as null.
  Value arr = Value::array();
  for (const auto& s : list) arr.push_back(s);
  return arr;
}

}  // namespace zun::jsonio
