/*
 * Parses a document with gumbo and converts the result into a tree of Nodes. ParseDocument first
 * runs the tokenizer over the text to count open elements and refuses what nests too deep, so that
 * such text never reaches the parser. Convert then walks gumbo's tree recursively, with a depth
 * limit of its own, and the first error ends the whole walk. Gumbo's output is freed on every way
 * out.
 */
#include "base/html_tree.h"

#include <algorithm>
#include <array>
#include <memory>

#include <gumbo.h>

#include "base/html.h"
#include "base/text.h"

namespace qv::html {
namespace {

// Elements without content, and those whose end tag may be left out because the next one of their kind
// closes them: neither makes the tree deeper when repeated.
constexpr std::array<std::string_view, 30> kNotNesting = {
    "area", "base",   "br",    "col",    "dd",       "dt", "embed", "hr", "img",   "input",
    "li",   "link",   "meta",  "option", "optgroup", "p",  "param", "rb", "rp",    "rt",
    "rtc",  "source", "tbody", "td",     "tfoot",    "th", "thead", "tr", "track", "wbr",
};

bool Nests(std::string_view tag) { return std::ranges::find(kNotNesting, tag) == kNotNesting.end(); }

// The most elements that the text keeps open at once, counting only those that can nest.
size_t MostOpenElements(std::string_view text) {
  Tokenizer tokenizer(text);
  std::vector<std::string> open;
  size_t most = 0;
  while (const std::optional<Token> token = tokenizer.Next()) {
    if (token->Kind == TokenKind::kStartTag && Nests(token->Data)) {
      open.push_back(token->Data);
      most = std::max(most, open.size());
      // The caller only compares with the limit, so the exact depth beyond it does not matter.
      if (most > kMaxOpenElements) break;
    } else if (token->Kind == TokenKind::kEndTag) {
      const auto match = std::find(open.rbegin(), open.rend(), token->Data);
      // Closes the match and all that was opened inside it: with div, b and i open, "</b>" leaves
      // div. The base of a reverse iterator lies one past its element, hence the std::next. An end
      // tag without a match changes nothing.
      if (match != open.rend()) open.erase(std::next(match).base(), open.end());
    }
  }
  return most;
}

// Gumbo has no name for a tag it does not know, so that name is cut out of the source text, which
// must still exist: "<My-Tag a=1>" gives "my-tag".
std::string TagName(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece original = element.original_tag;
  gumbo_tag_from_original_text(&original);
  return ToLower(std::string_view(original.data, original.length));
}

Result<Node> Convert(const GumboNode& from, size_t depth) {
  // The check above bounds what the parser nests; this keeps a miscount from overrunning the stack.
  if (depth > 4 * kMaxOpenElements) return Error(kErrTooDeep);
  Node node;
  const GumboVector* children = nullptr;
  switch (from.type) {
    case GUMBO_NODE_DOCUMENT:
      node.Kind = NodeKind::kDocument;
      children = &from.v.document.children;
      // Gumbo records the doctype on the document and not among its children, so it is added here,
      // ahead of them.
      if (from.v.document.has_doctype) node.Children.push_back({.Kind = NodeKind::kDoctype});
      break;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& element = from.v.element;
      node.Kind = NodeKind::kElement;
      node.Name = TagName(element);
      for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        node.Attributes.emplace_back(ToLower(attribute->name), attribute->value);
      }
      children = &element.children;
      break;
    }
    case GUMBO_NODE_COMMENT:
      node.Kind = NodeKind::kComment;
      node.Text = from.v.text.text;
      break;
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
      node.Kind = NodeKind::kText;
      node.Text = from.v.text.text;
      break;
  }
  if (children != nullptr) {
    node.Children.reserve(children->length);
    for (unsigned i = 0; i < children->length; ++i) {
      node.Children.push_back(TRY(Convert(*static_cast<const GumboNode*>(children->data[i]), depth + 1)));
    }
  }
  return node;
}

// Gumbo frees through the allocator in the options, so these must be the ones that the parse was
// given.
struct OutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

}  // namespace

// The first match counts. `name` must be in lower case, as Convert stores the keys, and a missing
// attribute looks the same as an empty one.
std::string_view Node::Attribute(std::string_view name) const {
  for (const auto& [key, value] : Attributes) {
    if (key == name) return value;
  }
  return {};
}

Result<Node> ParseDocument(std::string_view text) {
  if (MostOpenElements(text) > kMaxOpenElements) return Error(kErrTooDeep);
  const std::unique_ptr<GumboOutput, OutputDeleter> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size()));
  if (output == nullptr || output->document == nullptr)
    return Error("html: the document could not be parsed");
  return Convert(*output->document, 0);
}

}  // namespace qv::html
