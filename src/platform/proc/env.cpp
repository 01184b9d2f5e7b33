#include "platform/proc/env.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/text.h"
#include "os/env.h"
#include "os/system.h"

namespace qv::proc {

bool Env::NameLess::operator()(std::string_view a, std::string_view b) const {
  if constexpr (!os::kWindows) return a < b;
  // Windows wants an environment sorted by upper-case name.
  const auto upper = [](char c) { return static_cast<unsigned char>(ascii::ToUpper(c)); };
  return std::ranges::lexicographical_compare(a, b, {}, upper, upper);
}

Env::Env(std::initializer_list<std::pair<std::string_view, std::string_view>> variables) {
  SetAll(variables);
}

Env Env::Current() { return FromEntries(os::Environ()); }

Env Env::FromEntries(std::span<const std::string> entries) {
  Env env;
  for (const std::string_view entry : entries) {
    const auto [name, value, found] = Cut(entry, "=");
    if (found && !name.empty()) env.Set(name, value);
  }
  return env;
}

void Env::Set(std::string_view name, std::string_view value) {
  variables_.insert_or_assign(std::string(name), std::string(value));
}

void Env::Unset(std::string_view name) { variables_.erase(std::string(name)); }

std::optional<std::string> Env::Lookup(std::string_view name) const {
  const auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

Result<std::vector<std::string>> Env::Entries() const {
  std::vector<std::string> entries;
  entries.reserve(variables_.size());
  for (const auto& [name, value] : variables_) {
    if (name.empty() || name.contains('=') || name.contains('\0')) {
      // What follows a "=" may be a secret.
      return Errorf("proc: invalid environment variable name {}", Quoted(name.substr(0, name.find('='))));
    }
    if (value.contains('\0')) return Errorf("proc: environment variable {} contains NUL", name);
    entries.push_back(name + '=' + value);
  }
  return entries;
}

}  // namespace qv::proc
