#include "base/xml.h"

#include <limits>
#include <memory>
#include <mutex>

#include <libxml/xmlreader.h>

namespace qv::xml {
namespace {

std::string_view View(const xmlChar* text) {
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The library leaves a prefix that was never declared in the name.
std::string_view LocalName(xmlTextReader* reader) {
  const std::string_view name = View(xmlTextReaderConstLocalName(reader));
  return name.substr(name.rfind(':') + 1);
}

void VisitNode(xmlTextReader* reader, const std::function<void(const Token&)>& visit) {
  switch (xmlTextReaderNodeType(reader)) {
    case XML_READER_TYPE_ELEMENT:
      visit({TokenKind::kStart, LocalName(reader)});
      if (xmlTextReaderIsEmptyElement(reader) == 1) visit({TokenKind::kEnd, LocalName(reader)});
      break;
    case XML_READER_TYPE_END_ELEMENT:
      visit({TokenKind::kEnd, LocalName(reader)});
      break;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      visit({TokenKind::kText, View(xmlTextReaderConstValue(reader))});
      break;
    default:
      break;
  }
}

}  // namespace

Status Scan(std::string_view document, const std::function<void(const Token&)>& visit) {
  static std::once_flag initialised;
  std::call_once(initialised, xmlInitParser);
  if (document.size() > size_t{std::numeric_limits<int>::max()}) return Error("xml: document too large");

  const std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
      xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeTextReader);
  if (!reader) return Error("xml: syntax error");
  while (const int status = xmlTextReaderRead(reader.get())) {
    if (status < 0) {
      return Errorf("xml: syntax error on line {}", xmlTextReaderGetParserLineNumber(reader.get()));
    }
    VisitNode(reader.get(), visit);
  }
  return {};
}

}  // namespace qv::xml
