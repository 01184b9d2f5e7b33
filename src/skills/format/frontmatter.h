#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"

// The block between two "---" lines at the top of a SKILL.md. Nothing here fails: a line that cannot be
// read is passed over.
namespace qv::skills {

struct FrontmatterSplit {
  std::vector<std::string> Lines;
  std::string Body;  // Trimmed when there is a block, else the whole text.
  bool Found = false;
};

// Drops a byte-order mark and turns CRLF into LF.
FrontmatterSplit SplitFrontmatter(std::string_view text);

// A key in the first column with the indented lines below it.
struct FrontmatterEntry {
  std::string Key;    // Case kept.
  std::string Raw;    // The rest of the key's line, trimmed.
  std::string Block;  // The lines below, with their indentation.
  std::string Value;  // The scalar that both spell; `Block` itself when `Raw` is empty.
};

struct Frontmatter {
  std::vector<FrontmatterEntry> Entries;  // In file order.
  std::string Body;
};

Frontmatter ParseFrontmatterEntries(std::string_view text);

// The values by lower-case key. Of a repeated key the last counts.
StringMap<std::string> ParseFrontmatter(std::string_view text);

// Whether a line is an item of a block list: a hyphen alone or before a blank or a tab.
bool IsSeqItem(std::string_view line);

// The items of "[a, b]", of "a, b" or of a block list. A comma splits even inside quotes.
std::vector<std::string> ParseYAMLList(const FrontmatterEntry& entry);

// The distinct lower-case words of an inline list, without brackets and quotes.
std::vector<std::string> SplitList(std::string_view text);

// The values of an agents/openai.yaml by lower-case key; an indented one is named "section.key".
StringMap<std::string> ParseAgentsYAML(std::string_view text);

}  // namespace qv::skills
