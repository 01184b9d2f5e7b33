#pragma once

#include <string_view>

#include "platform/httpapi/request.h"
#include "platform/httpapi/response.h"
#include "platform/httpx/headers.h"

namespace qv::httpapi {

// Streams a file with its length and modification time, honouring conditions on that time and a single byte
// range. `headers` give its Content-Type and whatever else. A missing file is a plain 404.
Response ServeFile(const Request& request, std::string_view path, httpx::Headers headers);

}  // namespace qv::httpapi
