// JSON documents and records: a writer with the program's fixed layout
// (two-space indent, members in insertion order, "<", ">" and "&" escaped,
// invalid UTF-8 replaced) and a reader that never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zun::jsonio {

using Value = nlohmann::ordered_json;

// The encoded value indented by two spaces, without a final line feed.
std::string Marshal(const Value& value);

// Parses a document; the error describes where parsing stopped.
Result<Value> Parse(std::string_view text);

// The member of an object matched by key: an exact match first, else the
// first member whose key equals it ignoring letter case. nullptr when none
// or when obj is not an object.
const Value* Member(const Value& obj, std::string_view key);

// Typed reads of a member; the error names the key and the types when the
// member is present with another type. Absent or null members leave *out as
// it was.
Error ReadString(const Value& obj, std::string_view key, std::string* out);
Error ReadBool(const Value& obj, std::string_view key, bool* out);
Error ReadInt(const Value& obj, std::string_view key, int64_t* out);
Error ReadStringList(const Value& obj, std::string_view key, std::vector<std::string>* out);

// Builds an array value from a list of strings ([] when empty).
Value StringArray(const std::vector<std::string>& list);

}  // namespace zun::jsonio
