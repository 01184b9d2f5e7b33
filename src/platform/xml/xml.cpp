/*
 * Streams an XML document to a callback by pulling nodes from libxml2's reader, whose functions
 * are looked up in the library at run time. Scan makes sure that the binding succeeded, opens a
 * reader over the caller's memory and hands each node to VisitNode, which turns it into tokens.
 * The helpers call through the bound table without checking it, so they may run only after that
 * test in Scan.
 */
#include "platform/xml/xml.h"

#include <limits>
#include <memory>

#include <libxml/xmlreader.h>

#include "os/library.h"
#include "platform/xml/libxml2.h"

namespace qv::xml {
namespace {

// libxml2's functions that the scan calls, bound at the first scan.
struct LibXmlReading {
  // decltype takes the signature from libxml2's header without making the program link to the
  // function.
  decltype(&xmlReaderForMemory) ReaderForMemory = nullptr;
  decltype(&xmlFreeTextReader) FreeTextReader = nullptr;
  decltype(&xmlTextReaderRead) Read = nullptr;
  decltype(&xmlTextReaderNodeType) NodeType = nullptr;
  decltype(&xmlTextReaderIsEmptyElement) IsEmptyElement = nullptr;
  decltype(&xmlTextReaderConstLocalName) ConstLocalName = nullptr;
  decltype(&xmlTextReaderConstValue) ConstValue = nullptr;
  decltype(&xmlTextReaderGetParserLineNumber) GetParserLineNumber = nullptr;
};

// All or nothing: one missing function fails the binding, so no pointer in a bound table is left
// null.
Result<LibXmlReading> BindLibXmlReading() {
  const os::Library library = TRY(LibXml2());
  LibXmlReading xml;
  xml.ReaderForMemory = TRY(QV_LIBRARY_FUNCTION(library, xmlReaderForMemory));
  xml.FreeTextReader = TRY(QV_LIBRARY_FUNCTION(library, xmlFreeTextReader));
  xml.Read = TRY(QV_LIBRARY_FUNCTION(library, xmlTextReaderRead));
  xml.NodeType = TRY(QV_LIBRARY_FUNCTION(library, xmlTextReaderNodeType));
  xml.IsEmptyElement = TRY(QV_LIBRARY_FUNCTION(library, xmlTextReaderIsEmptyElement));
  xml.ConstLocalName = TRY(QV_LIBRARY_FUNCTION(library, xmlTextReaderConstLocalName));
  xml.ConstValue = TRY(QV_LIBRARY_FUNCTION(library, xmlTextReaderConstValue));
  xml.GetParserLineNumber = TRY(QV_LIBRARY_FUNCTION(library, xmlTextReaderGetParserLineNumber));
  return xml;
}

// A scan checks XmlReading::Get() first.
using XmlReading = os::Bound<BindLibXmlReading>;

using TextReader = std::unique_ptr<xmlTextReader, XmlReading::FreeWith<&LibXmlReading::FreeTextReader>>;

std::string_view View(const xmlChar* text) {
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The library leaves a prefix that was never declared in the name.
std::string_view LocalName(xmlTextReader* reader) {
  const std::string_view name = View(XmlReading::Native().ConstLocalName(reader));
  // With no colon rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name; "w:p"
  // gives "p".
  return name.substr(name.rfind(':') + 1);
}

void VisitNode(xmlTextReader* reader, const std::function<void(const Token&)>& visit) {
  switch (XmlReading::Native().NodeType(reader)) {
    case XML_READER_TYPE_ELEMENT:
      visit({TokenKind::kStart, LocalName(reader)});
      // The reader reports no end node for <br/>, so the end is supplied here to keep starts and
      // ends paired.
      if (XmlReading::Native().IsEmptyElement(reader) == 1) visit({TokenKind::kEnd, LocalName(reader)});
      break;
    case XML_READER_TYPE_END_ELEMENT:
      visit({TokenKind::kEnd, LocalName(reader)});
      break;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      visit({TokenKind::kText, View(XmlReading::Native().ConstValue(reader))});
      break;
    // Comments, the document type and unexpanded entity references end up here and yield no token.
    default:
      break;
  }
}

}  // namespace

Status Scan(std::string_view document, const std::function<void(const Token&)>& visit) {
  if (!XmlReading::Get()) return XmlReading::Get().error();
  // The reader takes its length as an int, and the cast below would otherwise change the size.
  if (document.size() > size_t{std::numeric_limits<int>::max()}) return Error("xml: document too large");

  // NONET forbids network access, and the other two options stop libxml2 from printing its
  // messages. XML_PARSE_NOENT is left out, which keeps the document's entities as references.
  const TextReader reader(XmlReading::Native().ReaderForMemory(
      document.data(), static_cast<int>(document.size()), nullptr, nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!reader) return Error("xml: syntax error");
  // Read gives 1 for a node, 0 at the end and a negative number on an error, by which time earlier
  // nodes have been visited.
  while (const int status = XmlReading::Native().Read(reader.get())) {
    if (status < 0) {
      return Errorf("xml: syntax error on line {}", XmlReading::Native().GetParserLineNumber(reader.get()));
    }
    VisitNode(reader.get(), visit);
  }
  return {};
}

}  // namespace qv::xml
