#include "platform/xml/libxml2.h"

#include <libxml/parser.h>

namespace qv::xml {
namespace {

// The parser's global state is set up once, before any thread parses.
Result<os::Library> LoadLibXml2() {
  os::Library library = TRY(os::Library::Load("libxml2.so.2"));
  const auto init = TRY(QV_LIBRARY_FUNCTION(library, xmlInitParser));
  init();
  return library;
}

}  // namespace

const Result<os::Library>& LibXml2() { return os::Bound<LoadLibXml2>::Get(); }

}  // namespace qv::xml
