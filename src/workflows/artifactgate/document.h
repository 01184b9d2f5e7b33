#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workflows/artifactgate/front_matter.h"

// A Markdown document as the contract check sees it. Internal to the package.
namespace qv::artifactgate {

struct Fence {
  std::string Lang;                     // Lower-cased; may be empty.
  int64_t LineCount = 0;                // Lines between the markers.
  std::vector<std::string_view> Lines;  // Kept for diagrams only; they point into the document's text.
};

struct ParsedDoc {
  std::string Text;  // With line feeds only; the views below point into it.
  YamlMap FrontMatter;
  bool FrontMatterPresent = false;
  bool FrontMatterUnclosed = false;
  std::vector<Fence> Fences;
  std::vector<std::string> Headings;
  int64_t Words = 0;  // Of the body, diagrams excluded.
};

ParsedDoc ParseDoc(std::string_view document);
// The front matter alone: the body is not walked.
ParsedDoc ParseFrontMatter(std::string_view document);

// The kind of a diagram: the first word of its first line that is not blank, a comment or its own front
// matter; "" when there is none.
std::string FirstWord(const Fence& fence);

}  // namespace qv::artifactgate
