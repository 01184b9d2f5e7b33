#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::skills {

// The verification gate, which runs no agent, and the rules of the review loop's fixer.
inline constexpr std::string_view kTaskVerifySkill = "task-verify";
inline constexpr std::string_view kReviewResponseSkill = "review-response";

inline constexpr size_t kMaxNameSize = 64;
// A name that is taken gets a number, from 2 up to this one.
inline constexpr int kLastNameNumber = 99;

// A lower-case letter or digit, then at most 63 of those, ".", "_" or "-". No other name becomes a folder.
bool IsValidSkillName(std::string_view name);

// A valid name of at most 48 characters made from free text; empty when nothing usable is left.
std::string SlugSkillName(std::string_view text);

}  // namespace qv::skills
