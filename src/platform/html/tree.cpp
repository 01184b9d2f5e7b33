#include "platform/html/tree.h"

#include <memory>

#include <gumbo.h>

#include "base/text.h"
#include "platform/html/estimate.h"

namespace qv::html {
namespace {

// Formatting elements opened again beyond those that the tags open: a few blocks after many unclosed
// elements of emphasis are mended as a browser mends them.
constexpr size_t kSpareReconstructions = 16 * kMaxOpenElements;

// The tree that the standard's construction builds may nest deeper than the estimate of its tags; beyond
// this it is not walked, so that no walk runs out of stack.
constexpr size_t kMostDepth = 4 * kMaxOpenElements;

// The parser records no errors: the tree is all that is read of it.
GumboOptions Options() {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  return options;
}

struct DestroyOutput {
  void operator()(GumboOutput* output) const {
    const GumboOptions options = Options();
    gumbo_destroy_output(&options, output);
  }
};
using Output = std::unique_ptr<GumboOutput, DestroyOutput>;

std::string_view View(const GumboStringPiece& piece) { return {piece.data, piece.length}; }

std::string TagName(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // The tag's own text is "<name ...>"; the parser's helper cuts it down to the name.
  GumboStringPiece name = element.original_tag;
  if (name.data == nullptr || name.length == 0) return "";
  gumbo_tag_from_original_text(&name);
  return ToLower(View(name));
}

Result<Node> Convert(const GumboNode& from, size_t depth);

Result<std::vector<Node>> ConvertAll(const GumboVector& children, size_t depth) {
  std::vector<Node> nodes;
  nodes.reserve(children.length);
  for (unsigned int i = 0; i < children.length; ++i) {
    nodes.push_back(TRY(Convert(*static_cast<const GumboNode*>(children.data[i]), depth + 1)));
  }
  return nodes;
}

Result<Node> Convert(const GumboNode& from, size_t depth) {
  if (depth > kMostDepth) return Error(kErrTooDeep);
  switch (from.type) {
    case GUMBO_NODE_DOCUMENT: {
      Node document{.Kind = NodeKind::kDocument};
      if (from.v.document.has_doctype) document.Children.push_back(Node{.Kind = NodeKind::kDoctype});
      for (Node& child : TRY(ConvertAll(from.v.document.children, depth))) {
        document.Children.push_back(std::move(child));
      }
      return document;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& element = from.v.element;
      Node node{.Kind = NodeKind::kElement, .Name = TagName(element)};
      for (unsigned int i = 0; i < element.attributes.length; ++i) {
        const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
        node.Attributes.emplace_back(ToLower(attribute.name), attribute.value);
      }
      node.Children = TRY(ConvertAll(element.children, depth));
      return node;
    }
    case GUMBO_NODE_COMMENT:
      return Node{.Kind = NodeKind::kComment, .Text = from.v.text.text};
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
      return Node{.Kind = NodeKind::kText, .Text = from.v.text.text};
  }
  return Node{.Kind = NodeKind::kComment};
}

// The parser's work grows with the depth of what it holds open, and it cannot be stopped once started: the
// bounds are checked first.
Status CheckBounds(std::string_view text) {
  // Each element that the tags open takes at least three of its characters.
  const TreeEstimate estimate = EstimateTree(text, kMaxOpenElements, text.size() / 3 + kSpareReconstructions);
  if (estimate.MostOpen > kMaxOpenElements) return Error(kErrTooDeep);
  if (estimate.Reconstructed > estimate.Elements + kSpareReconstructions) return Error(kErrTooLarge);
  return {};
}

}  // namespace

std::string_view Node::Attribute(std::string_view name) const {
  for (const auto& [key, value] : Attributes) {
    if (key == name) return value;
  }
  return {};
}

Result<Node> ParseDocument(std::string_view text) {
  Status bounded = CheckBounds(text);
  std::string shallower;
  if (bounded.Is(kErrTooDeep)) {
    shallower = WithoutDeepTags(text, kKeptOpenElements);
    bounded = CheckBounds(shallower);
    text = shallower;
  }
  TRY(std::move(bounded));
  const GumboOptions options = Options();
  const Output output(gumbo_parse_with_options(&options, text.data(), text.size()));
  if (output == nullptr || output->document == nullptr)
    return Error("html: the document could not be parsed");
  return Convert(*output->document, 0);
}

}  // namespace qv::html
