// Recognises credentials by their shape.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/regex.h"

namespace qv::secretshape {

inline constexpr std::string_view kHardcodedPassword = "hardcoded_password";

struct Rule {
  std::string_view Kind;
  Regex Pattern;
  size_t Group = 0;                  // The group that holds the secret itself; 0 is the whole match.
  bool ExcludeVendorPrefix = false;  // Leaves keys that begin "sk-ant-" to their own rule.

  // Whether a match of `Pattern` counts: it is neither excluded nor a placeholder password.
  bool Accepts(const RegexMatch& match) const;

  // The first match that counts. It refers to `text`.
  std::optional<RegexMatch> FirstMatch(std::string_view text) const;
};

// In the order in which they are applied.
std::span<const Rule> Rules();

// Whether a value only stands in for a password, like "changeme" or "xxxxxxxx".
bool IsPlaceholderPassword(std::string_view value);

}  // namespace qv::secretshape
