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

// More open elements than this at once make a tree that is not built as the tags say: building it takes time
// and memory that grow with the depth.
inline constexpr size_t kMaxOpenElements = 256;
// How deep the tags of such a text still open elements. Room is left for the formatting elements that the
// tree construction opens again by itself.
inline constexpr size_t kKeptOpenElements = kMaxOpenElements - 32;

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

// The tree of a whole document. Where its tags would hold more than kMaxOpenElements elements open at once, a
// start tag that would open one deeper than kKeptOpenElements opens nothing, and its end tag closes nothing:
// what it held stays in the element around it. Fails before any tree is built with kErrTooDeep when the tree
// would grow deeper than kMaxOpenElements all the same, and with kErrTooLarge for a text whose formatting
// elements would be opened again more often than its tags open elements; and with kErrTooDeep for a tree
// that still grew much deeper than that.
Result<Node> ParseDocument(std::string_view text);

}  // namespace qv::html
