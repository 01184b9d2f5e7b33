#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::proc {

// The environment of a child: a map from names to values whose names ignore case on Windows.
class Env {
 public:
  struct NameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  using Map = std::map<std::string, std::string, NameLess>;

  Env() = default;
  Env(std::initializer_list<std::pair<std::string_view, std::string_view>> variables);

  // This process's environment.
  static Env Current();
  // Reads "NAME=value" entries; the last of a name wins and one without a name is dropped.
  static Env FromEntries(std::span<const std::string> entries);

  void Set(std::string_view name, std::string_view value);
  // Sets every pair of another Env or of any map of texts.
  void SetAll(const auto& variables) {
    for (const auto& [name, value] : variables) Set(name, value);
  }
  void Unset(std::string_view name);
  // Removes the variables for which `drop(name, value)` holds.
  void UnsetIf(auto drop) {
    std::erase_if(variables_, [&](const auto& entry) { return drop(entry.first, entry.second); });
  }

  bool Has(std::string_view name) const { return variables_.contains(name); }
  std::optional<std::string> Lookup(std::string_view name) const;
  // Empty for a variable that is not set.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(""); }

  // "NAME=value" in name order. Refuses an empty name, "=" in a name and NUL anywhere.
  Result<std::vector<std::string>> Entries() const;

  Map::const_iterator begin() const { return variables_.begin(); }
  Map::const_iterator end() const { return variables_.end(); }
  size_t size() const { return variables_.size(); }
  bool empty() const { return variables_.empty(); }
  bool operator==(const Env&) const = default;

 private:
  Map variables_;
};

}  // namespace qv::proc
