#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

// HTML as a document tree: html, head and body are implied where they are missing, elements that a later one
// closes are closed, and character references are decoded.
namespace qv::html {

inline constexpr ErrorKind kErrTooDeep{"html: elements are nested too deeply"};

// More open elements than this at once make a document that is not parsed: building its tree takes time and
// memory that grow with the depth.
inline constexpr size_t kMaxOpenElements = 256;

enum class NodeKind { kDocument, kElement, kText, kComment, kDoctype };

struct Node {
  NodeKind Kind = NodeKind::kDocument;
  std::string Name;  // An element's tag, in lower case.
  std::string Text;  // A text's or a comment's content.
  std::vector<std::pair<std::string, std::string>> Attributes;
  std::vector<Node> Children;

  // The value of the attribute, or "" without one.
  std::string_view Attribute(std::string_view name) const;
};

// The tree of a whole document. Fails with kErrTooDeep for a text that would hold more than kMaxOpenElements
// open elements at once: before any tree is built when its tags show it, else as soon as the parser holds
// that many.
Result<Node> ParseDocument(std::string_view text);

}  // namespace qv::html
