// JSON documents and records: a writer with the program's fixed layout
// (two-space indent, members in insertion order, "<", ">" and "&" escaped,
// invalid UTF-8 replaced) and a reader that never throws.
//
// Entry points: Marshal, Parse, ParseFirst (one value, whatever follows), the
// Read* helpers that name the key and type in their errors.
//
// Invariants: nesting is limited to 500 levels, so hostile input cannot
// exhaust the stack; a repeated key keeps its later value at the later place,
// so of keys that differ only in letter case the last one written is the one a
// reader finds; an object keeps a hash index beside its ordered members, so
// reading or building one stays linear in its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace zun::jsonio {

// The object type of Value: members in insertion order, with a hash index
// beside the order once an object outgrows a short linear search, so that
// reading or building an object of n members costs time linear in n.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using Container = std::vector<value_type, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using allocator_type = Allocator;
  using reference = value_type&;
  using const_reference = const value_type&;
  using key_compare = std::equal_to<>;

  IndexedMap() = default;
  explicit IndexedMap(const Allocator& alloc) : items_(alloc) {}
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(first, last);
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(init.begin(), init.end());
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  size_type size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  size_type max_size() const noexcept { return items_.max_size(); }
  void reserve(size_type n) { items_.reserve(n); }
  void clear() noexcept {
    items_.clear();
    index_.clear();
  }

  template <class K>
  iterator find(const K& key) {
    size_t i = indexOf(key);
    return i == npos ? end() : begin() + static_cast<difference_type>(i);
  }
  template <class K>
  const_iterator find(const K& key) const {
    size_t i = indexOf(key);
    return i == npos ? end() : begin() + static_cast<difference_type>(i);
  }
  template <class K>
  size_type count(const K& key) const {
    return indexOf(key) == npos ? 0 : 1;
  }

  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    if (size_t i = indexOf(key); i != npos) return {begin() + static_cast<difference_type>(i), false};
    if (items_.size() == items_.capacity()) grow();
    items_.emplace_back(std::forward<K>(key), std::forward<V>(value));
    added();
    return {std::prev(end()), true};
  }
  // A pair with a const key has no move that cannot throw, so a vector that
  // grows by itself copies every value whole (a document's nested objects
  // again and again); here the keys are copied and the values moved.
  void grow() {
    Container bigger(items_.get_allocator());
    bigger.reserve(std::max<size_type>(4, items_.capacity() * 2));
    for (auto& item : items_) bigger.emplace_back(item.first, std::move(item.second));
    items_.swap(bigger);
  }
  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }
  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    auto offset = std::distance(items_.begin(), first);
    auto count = std::distance(first, last);
    // Keys are const: the members after the gap are rebuilt in place.
    for (auto it = first; std::next(it, count) != items_.end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, count))};
    }
    items_.resize(items_.size() - static_cast<size_type>(count));
    reindex();
    return items_.begin() + offset;
  }

  friend bool operator==(const IndexedMap& a, const IndexedMap& b) { return a.items_ == b.items_; }
  friend bool operator<(const IndexedMap& a, const IndexedMap& b) { return a.items_ < b.items_; }

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  // Up to this many members a linear search is as quick as hashing.
  static constexpr size_t kLinear = 8;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  bool indexed() const { return items_.size() > kLinear; }

  size_t indexOf(std::string_view key) const {
    if (indexed()) {
      auto it = index_.find(key);
      return it == index_.end() ? npos : it->second;
    }
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].first == key) return i;
    }
    return npos;
  }

  void added() {
    if (items_.size() == kLinear + 1) {
      reindex();
    } else if (indexed()) {
      index_.emplace(items_.back().first, items_.size() - 1);
    }
  }

  void reindex() {
    index_.clear();
    if (!indexed()) return;
    index_.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
  }

  Container items_;
  // Position of every key, kept only while indexed().
  std::unordered_map<Key, size_t, Hash, std::equal_to<>> index_;
};

using Value = nlohmann::basic_json<IndexedMap>;

// Objects and arrays nested deeper than this are refused by Parse: no record
// comes near it, and deeper documents would exhaust the stack of every
// recursive walk over them.
inline constexpr size_t kMaxDepth = 500;

// The encoded value indented by two spaces, without a final line feed.
std::string Marshal(const Value& value);

// Parses a document; the error describes where parsing stopped. A key that
// appears twice in one object keeps the later value, placed where the later
// one stands.
Result<Value> Parse(std::string_view text);
// Parse of the first value of the text; what follows it is not read.
Result<Value> ParseFirst(std::string_view text);

// The member of an object matched by key ignoring letter case; when several
// match, the last one in the object (the later key wins, as with a repeated
// key). nullptr when none or when obj is not an object.
const Value* Member(const Value& obj, std::string_view key);

// The kind of a value as the decoding errors name it: "object", "array",
// "string", "number", "bool" or "null".
std::string TypeName(const Value& v);
// "json: cannot unmarshal <kind> into field <key> of type <want>".
Error TypeError(const Value& v, std::string_view key, std::string_view want);

// Typed reads of a member; the error names the key and the types when the
// member is present with another type. Absent or null members leave *out as
// it was, except that null empties a list.
Error ReadString(const Value& obj, std::string_view key, std::string* out);
Error ReadBool(const Value& obj, std::string_view key, bool* out);
// Only an integer literal within the range of the field's type; a fraction,
// an exponent or a number out of range is an error naming the number.
Error ReadInt(const Value& obj, std::string_view key, int* out);
Error ReadInt(const Value& obj, std::string_view key, int64_t* out);
Error ReadStringList(const Value& obj, std::string_view key, std::vector<std::string>* out);

// Builds an array value from a list of strings ([] when empty).
Value StringArray(const std::vector<std::string>& list);

}  // namespace zun::jsonio
