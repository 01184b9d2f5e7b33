// Small conveniences over the standard containers.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qv {

// Kept in byte order, and searchable by `std::string_view` without a copy.
template <class Value>
using StringMap = std::map<std::string, Value, std::less<>>;
using StringSet = std::set<std::string, std::less<>>;

// Hashed, and searchable by `std::string_view` without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
template <class Value>
using HashedStringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;
using HashedStringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Whether a list holds `value`. Texts, sets and maps have their own `contains`.
template <class Range, class Value>
constexpr bool Contains(const Range& range, const Value& value) {
  return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

// `IsOneOf(status, {"done", "retired"})`.
constexpr bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
  return Contains(choices, text);
}

// The value under `key`, or null.
template <class Map, class Key>
auto* FindOrNull(Map& map, const Key& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// A copy of the value under `key`, or `fallback`.
template <class Map, class Key>
typename Map::mapped_type FindOr(const Map& map, const Key& key, typename Map::mapped_type fallback = {}) {
  if (const auto* value = FindOrNull(map, key)) return *value;
  return fallback;
}

// The keys in the map's own order.
template <class Map>
std::vector<typename Map::key_type> Keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

template <class T>
std::vector<T> SortedUnique(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// The first occurrence of each value, in the order given.
template <class T>
std::vector<T> Unique(std::vector<T> values) {
  std::set<T> seen;
  std::vector<T> unique;
  for (T& value : values) {
    if (seen.insert(value).second) unique.push_back(std::move(value));
  }
  return unique;
}

template <class T, class Range = std::initializer_list<T>>
void AppendAll(std::vector<T>& values, const Range& more) {
  values.insert(values.end(), std::begin(more), std::end(more));
}

// What `function` (or a pointer to a member) gives for each element, as a vector.
template <class Range, class Function>
auto Transform(const Range& range, Function function) {
  std::vector<std::remove_cvref_t<decltype(std::invoke(function, *std::begin(range)))>> results;
  for (const auto& element : range) results.push_back(std::invoke(function, element));
  return results;
}

}  // namespace qv
