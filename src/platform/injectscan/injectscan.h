// Treats text from outside before it enters a prompt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::injectscan {

inline constexpr std::string_view kOverridePhrase = "override_phrase";
inline constexpr std::string_view kCommentImperative = "comment_imperative";
inline constexpr std::string_view kInvisibleChars = "invisible_chars";

// One sign of prompt injection.
struct Finding {
  std::string Kind;
  int64_t Offset = 0;  // In bytes.
  std::string Detail;

  static void Fields(auto& self, auto&& field) {
    field("kind", self.Kind);
    field("offset", self.Offset);
    field("detail", self.Detail);
  }
};

struct ScanResult {
  std::vector<Finding> Findings;  // The first of each kind, in the order of the kinds above.
  bool Flagged = false;           // Invisible characters alone do not flag a text.
};

ScanResult Scan(std::string_view text);

// Removes zero-width and direction-control characters.
std::string StripInvisible(std::string_view text);

// Replaces each HTML comment that carries instructions by a note that it was removed.
std::string NeutralizeComments(std::string_view text);

// Both of the above, in that order.
std::string SanitizeText(std::string_view text);

// The sanitised text between an opening and a closing tag, escaped so that it cannot end the block. `tag`
// and `source` (which may be empty) are written as they are: pass fixed names.
std::string Enclose(std::string_view tag, std::string_view source, std::string_view text);

}  // namespace qv::injectscan
