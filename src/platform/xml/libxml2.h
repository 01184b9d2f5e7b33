#pragma once

#include "base/result.h"
#include "os/library.h"

namespace qv::xml {

// libxml2, loaded and readied for parsing when the first XML document is read; the XML scan binds from it
// the functions that it calls. Fails with "libxml2.so.2 could not be loaded: ..." where the system lacks it.
const Result<os::Library>& LibXml2();

}  // namespace qv::xml
