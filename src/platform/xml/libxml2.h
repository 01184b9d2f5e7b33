#pragma once

#include "base/result.h"
#include "os/library.h"

namespace qv::xml {

// libxml2, loaded and readied for parsing when the first XML or HTML document is read; the XML scan and the
// HTML tree each bind from it the functions that they call. Fails with "libxml2.so.2 could not be loaded:
// ..." where the system lacks it.
const Result<os::Library>& LibXml2();

}  // namespace qv::xml
