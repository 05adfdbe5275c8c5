#include "jsonio.h"

#include <cmath>

#include "strfmt/strfmt.h"

namespace zun::jsonio {
namespace {

const char kHex[] = "0123456789abcdef";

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
      ++i;
      continue;
    }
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
  if (v.is_number_integer()) {
    out += v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                  : std::to_string(v.get<int64_t>());
    return;
  }
  double d = v.get<double>();
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";
    return;
  }
  out += strfmt::FormatFloat(d, 'g', -1);
}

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
    default:
      out += "null";
  }
}

std::string typeName(const Value& v) {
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

Error typeError(const Value& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", typeName(v),
                std::string(key), std::string(want));
}

}  // namespace

std::string Marshal(const Value& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    return Fail(errors::New(what));
  } catch (const std::exception& e) {
    return Fail(errors::New(e.what()));
  }
}

const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  std::string lower = strfmt::ToLower(key);
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (strfmt::ToLower(i.key()) == lower) return &i.value();
  }
  return nullptr;
}

Error ReadString(const Value& obj, std::string_view key, std::string* out) {
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(*v, key, "string");
  *out = v->get<std::string>();
  return {};
}

Error ReadBool(const Value& obj, std::string_view key, bool* out) {
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return typeError(*v, key, "bool");
  *out = v->get<bool>();
  return {};
}

Error ReadInt(const Value& obj, std::string_view key, int64_t* out) {
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::floor(d) == d && std::fabs(d) < 9.2e18) {
      *out = static_cast<int64_t>(d);
      return {};
    }
  }
  return typeError(*v, key, "int");
}

Error ReadStringList(const Value& obj, std::string_view key, std::vector<std::string>* out) {
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return typeError(*v, key, "[]string");
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return typeError(item, key, "string");
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

Value StringArray(const std::vector<std::string>& list) {
  Value arr = Value::array();
  for (const auto& s : list) arr.push_back(s);
  return arr;
}

}  // namespace zun::jsonio
