#include "platform/html/tree.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>

#include "base/html.h"
#include "base/text.h"
#include "os/library.h"
#include "platform/xml/libxml2.h"

namespace qv::html {
namespace {

// libxml2's functions that building a tree calls, bound at the first document.
struct LibXmlHtml {
  decltype(&htmlNewParserCtxt) NewParserCtxt = nullptr;
  decltype(&htmlFreeParserCtxt) FreeParserCtxt = nullptr;
  decltype(&htmlCtxtReadMemory) CtxtReadMemory = nullptr;
  decltype(&xmlSAX2StartElement) Sax2StartElement = nullptr;
  decltype(&xmlStopParser) StopParser = nullptr;
  decltype(&xmlFreeDoc) FreeDoc = nullptr;
};

Result<LibXmlHtml> BindLibXmlHtml() {
  const os::Library library = TRY(xml::LibXml2());
  LibXmlHtml xml;
  xml.NewParserCtxt = TRY(QV_LIBRARY_FUNCTION(library, htmlNewParserCtxt));
  xml.FreeParserCtxt = TRY(QV_LIBRARY_FUNCTION(library, htmlFreeParserCtxt));
  xml.CtxtReadMemory = TRY(QV_LIBRARY_FUNCTION(library, htmlCtxtReadMemory));
  xml.Sax2StartElement = TRY(QV_LIBRARY_FUNCTION(library, xmlSAX2StartElement));
  xml.StopParser = TRY(QV_LIBRARY_FUNCTION(library, xmlStopParser));
  xml.FreeDoc = TRY(QV_LIBRARY_FUNCTION(library, xmlFreeDoc));
  return xml;
}

// Parsing checks HtmlParsing::Get() first.
using HtmlParsing = os::Bound<BindLibXmlHtml>;
using Parser = std::unique_ptr<htmlParserCtxt, HtmlParsing::FreeWith<&LibXmlHtml::FreeParserCtxt>>;
using Document = std::unique_ptr<xmlDoc, HtmlParsing::FreeWith<&LibXmlHtml::FreeDoc>>;

// Elements without content.
constexpr std::array<std::string_view, 14> kVoid = {"area",  "base",   "br",    "col",  "embed",
                                                    "hr",    "img",    "input", "link", "meta",
                                                    "param", "source", "track", "wbr"};

// Elements whose end tag may be left out, since the start of another of their kind closes them.
constexpr std::array<std::string_view, 13> kClosedBySibling = {
    "dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt", "rtc", "td", "th", "tr"};

// The elements that the parser opens where the text leaves them out: html and body.
constexpr size_t kImpliedElements = 2;

bool IsTagOneOf(std::span<const std::string_view> tags, std::string_view tag) {
  return std::ranges::find(tags, tag) != tags.end();
}

// About the most elements that the text keeps open at once: an element that its sibling closes counts once
// for a row of them, and a void element not at all.
size_t MostOpenElements(std::string_view text) {
  Tokenizer tokenizer(text);
  std::vector<std::string> open;
  size_t most = 0;
  while (const std::optional<Token> token = tokenizer.Next()) {
    if (token->Kind == TokenKind::kStartTag && !IsTagOneOf(kVoid, token->Data)) {
      if (IsTagOneOf(kClosedBySibling, token->Data)) {
        // Up to the nearest element that may hold a row of them.
        for (auto at = open.rbegin(); at != open.rend() && IsTagOneOf(kClosedBySibling, *at); ++at) {
          if (*at == token->Data) {
            open.erase(std::next(at).base(), open.end());
            break;
          }
        }
      }
      open.push_back(token->Data);
      most = std::max(most, open.size());
      if (most > kMaxOpenElements) break;
    } else if (token->Kind == TokenKind::kEndTag) {
      const auto match = std::find(open.rbegin(), open.rend(), token->Data);
      if (match != open.rend()) open.erase(std::next(match).base(), open.end());
    }
  }
  return most;
}

std::string_view View(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

std::string TextOf(const xmlNode* first) {
  std::string text;
  for (const xmlNode* child = first; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) text += View(child->content);
  }
  return text;
}

Result<Node> Convert(const xmlNode& from, size_t depth) {
  // The count above bounds what the parser nests; this keeps a miscount from overrunning the stack.
  if (depth > 4 * kMaxOpenElements) return Error(kErrTooDeep);
  Node node;
  switch (from.type) {
    case XML_HTML_DOCUMENT_NODE:
    case XML_DOCUMENT_NODE:
      node.Kind = NodeKind::kDocument;
      break;
    case XML_ELEMENT_NODE:
      node.Kind = NodeKind::kElement;
      node.Name = ToLower(View(from.name));
      for (const xmlAttr* attribute = from.properties; attribute != nullptr; attribute = attribute->next) {
        node.Attributes.emplace_back(ToLower(View(attribute->name)), TextOf(attribute->children));
      }
      break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      return Node{.Kind = NodeKind::kText, .Text = std::string(View(from.content))};
    case XML_COMMENT_NODE:
      return Node{.Kind = NodeKind::kComment, .Text = std::string(View(from.content))};
    default:
      return Node{.Kind = NodeKind::kDoctype};
  }
  for (const xmlNode* child = from.children; child != nullptr; child = child->next) {
    node.Children.push_back(TRY(Convert(*child, depth + 1)));
  }
  return node;
}

}  // namespace

std::string_view Node::Attribute(std::string_view name) const {
  for (const auto& [key, value] : Attributes) {
    if (key == name) return value;
  }
  return {};
}

Result<Node> ParseDocument(std::string_view text) {
  if (!HtmlParsing::Get()) return HtmlParsing::Get().error();
  if (text.size() > size_t{std::numeric_limits<int>::max()}) return Error("html: document too large");
  // The parser's own limit would drop what lies deeper, so it is lifted; the bound is kept here instead.
  if (MostOpenElements(text) > kMaxOpenElements) return Error(kErrTooDeep);
  const Parser parser(HtmlParsing::Native().NewParserCtxt());
  if (parser == nullptr || parser->sax == nullptr) return Error("html: the document could not be parsed");
  // The parser reads as markup what the count takes for the text of a textarea, a title and the like, and
  // keeps elements open that the count sees closed; so it stops too once it holds more open elements than
  // the count allows, beside the html and body it opens itself.
  parser->sax->startElement = [](void* context, const xmlChar* name, const xmlChar** attributes) {
    auto* const parsing = static_cast<htmlParserCtxt*>(context);
    if (parsing->nameNr > static_cast<int>(kMaxOpenElements + kImpliedElements)) {
      parsing->_private = parsing;
      HtmlParsing::Native().StopParser(parsing);
      return;
    }
    HtmlParsing::Native().Sax2StartElement(context, name, attributes);
  };
  const Document document(HtmlParsing::Native().CtxtReadMemory(
      parser.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
      HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | XML_PARSE_HUGE));
  if (parser->_private != nullptr) return Error(kErrTooDeep);
  if (document == nullptr) return Error("html: the document could not be parsed");
  return Convert(*reinterpret_cast<const xmlNode*>(document.get()), 0);
}

}  // namespace qv::html
