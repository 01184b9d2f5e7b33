/*
 * Converts the registry's enums to and from their JSON names. Writing uses the enumerator as an
 * index into a table of names, and reading casts the position of the name back, so a new
 * enumerator needs its name at the same place in the table.
 */
#include "mcp/mcpreg/records.h"

#include <algorithm>
#include <span>

#include "base/text.h"

namespace qv::mcpreg {
namespace {

// In the order of the enumerators.
constexpr std::string_view kClasses[] = {"read", "write", "writable"};
constexpr std::string_view kPolicies[] = {"allow", "deny"};
constexpr std::string_view kStatuses[] = {"pending", "approved", "drift"};

// The match is exact, case included: "deny" is at position 1 and gives Policy::kDeny, while "Deny"
// is an error. On an error `value` is left as it was.
template <class Enum>
Status ReadName(std::span<const std::string_view> names, std::string_view name, Enum& value) {
  const auto found = std::ranges::find(names, name);
  if (found == names.end()) return Errorf("{} is none of {}", Quoted(name), Join(names, ", "));
  value = static_cast<Enum>(found - names.begin());
  return {};
}

}  // namespace

std::string_view ToJSON(ToolClass value) { return kClasses[static_cast<size_t>(value)]; }
std::string_view ToJSON(Policy value) { return kPolicies[static_cast<size_t>(value)]; }
std::string_view ToJSON(ReviewStatus value) { return kStatuses[static_cast<size_t>(value)]; }

Status FromJSON(const json::Value& text, ToolClass& value) {
  return ReadName(kClasses, text.String(), value);
}
Status FromJSON(const json::Value& text, Policy& value) { return ReadName(kPolicies, text.String(), value); }
Status FromJSON(const json::Value& text, ReviewStatus& value) {
  return ReadName(kStatuses, text.String(), value);
}

std::optional<Policy> ParsePolicy(std::string_view text) {
  Policy policy{};
  if (!ReadName(kPolicies, text, policy)) return std::nullopt;
  return policy;
}

}  // namespace qv::mcpreg
