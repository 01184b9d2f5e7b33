#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

// HTML as the document tree that the HTML standard's tree construction builds, as a browser reads it: html,
// head, body and tbody are implied where they are missing, misnested and unclosed elements are mended as the
// standard mends them, and character references are decoded.
namespace qv::html {

inline constexpr ErrorKind kErrTooDeep{"html: elements are nested too deeply"};
inline constexpr ErrorKind kErrTooLarge{"html: the document would build too many elements"};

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

// The tree of a whole document. Fails before any tree is built with kErrTooDeep for a text whose tags would
// hold more than kMaxOpenElements elements open at once, and with kErrTooLarge for one whose formatting
// elements would be opened again more often than its tags open elements; and with kErrTooDeep for a tree
// that still grew much deeper than that.
Result<Node> ParseDocument(std::string_view text);

}  // namespace qv::html
