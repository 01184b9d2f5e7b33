#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The scalars of the YAML subset that skills are written in. Nothing here fails: what cannot be read is
// taken as plain text.
namespace qv::skills {

// The value of a plain, single-quoted or double-quoted scalar. One with an unclosed quote reads as itself.
std::string ParseScalar(std::string_view text);

// The value of the lines under "|" (literal) or ">" (folded). It never ends with a line feed.
std::string BlockScalar(std::string_view indicator, std::span<const std::string> lines);

// The value that begins as `raw` on a key's line and may go on, as a block or not, over `continuation`.
std::string ContinuedScalar(std::string_view raw, std::span<const std::string> continuation);

// A double-quoted scalar that ParseScalar reads back as `text`, invalid UTF-8 apart.
std::string QuoteYAML(std::string_view text);

// `text`, quoted if it would not read back plain. YAMLName also quotes what looks like a number.
std::string YAMLScalar(std::string_view text);
std::string YAMLName(std::string_view text);

// The number of leading blanks and tabs.
size_t IndentOf(std::string_view line);

// Whether a text says "1", "y", "on", "yes" or "true", in any case and quoted or not.
bool Truthy(std::string_view text);

}  // namespace qv::skills
