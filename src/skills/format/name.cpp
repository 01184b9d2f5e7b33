/*
 * Checks skill names and makes them from free text, such that a non-empty slug always passes the
 * check.
 */
#include "skills/format/name.h"

#include <algorithm>
#include <cstddef>

#include "base/ascii.h"
#include "base/regex.h"
#include "base/text.h"

namespace qv::skills {
namespace {

constexpr size_t kMaxSlugSize = 48;
constexpr std::string_view kPunctuation = "-._";

bool IsLowerOrDigit(char c) { return ascii::IsLower(c) || ascii::IsDigit(c); }

}  // namespace

bool IsValidSkillName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameSize && IsLowerOrDigit(name.front()) &&
         std::ranges::all_of(name, [](char c) { return IsLowerOrDigit(c) || kPunctuation.contains(c); });
}

std::string SlugSkillName(std::string_view text) {
  static const Regex kOther("[^a-z0-9._-]+");
  // Trimming the front leaves a letter or digit first, as IsValidSkillName demands.
  const std::string slug = Trim(kOther.ReplaceAllLiteral(TrimLower(text), "-"), kPunctuation);
  // The cut can expose a hyphen or dot at the end, so it is trimmed again. The slug is plain ASCII
  // by now, and no character can be split.
  return TrimRight(slug.substr(0, kMaxSlugSize), kPunctuation);
}

}  // namespace qv::skills
