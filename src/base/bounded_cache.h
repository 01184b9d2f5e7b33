#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/guarded.h"

namespace qv {

// At most a given number of values, each by a text: keeping one more lets go of the one that was kept or
// found the longest ago. Any number of threads may share one.
//
//   static BoundedCache<Settings> read(64);
//   if (auto settings = read.Find(digest)) return *settings;
template <class Value>
class BoundedCache {
 public:
  explicit BoundedCache(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

  // What `take` gives of the value kept for `key`, an optional that it makes while no other thread reaches
  // the value; nullopt where none is kept. A value that `take` gives something of counts as found.
  template <class Take>
  std::invoke_result_t<Take, const Value&> Find(std::string_view key, Take&& take) {
    auto held = held_.Lock();
    const auto found = held->Kept.find(key);
    if (found == held->Kept.end()) return std::nullopt;
    auto taken = std::invoke(std::forward<Take>(take), std::as_const(found->second.Kept));
    if (taken) found->second.Used = held->Next++;
    return taken;
  }

  std::optional<Value> Find(std::string_view key) {
    return Find(key, [](const Value& value) { return std::optional<Value>(value); });
  }

  void Keep(std::string key, Value value) {
    auto held = held_.Lock();
    held->Kept.insert_or_assign(std::move(key), Entry{std::move(value), held->Next++});
    if (held->Kept.size() <= limit_) return;
    held->Kept.erase(
        std::ranges::min_element(held->Kept, {}, [](const auto& kept) { return kept.second.Used; }));
  }

  void Forget(std::string_view key) {
    auto held = held_.Lock();
    if (const auto found = held->Kept.find(key); found != held->Kept.end()) held->Kept.erase(found);
  }

 private:
  struct Entry {
    Value Kept;
    uint64_t Used = 0;
  };
  struct State {
    std::map<std::string, Entry, std::less<>> Kept;
    uint64_t Next = 0;
  };

  size_t limit_;
  Guarded<State> held_;
};

}  // namespace qv
