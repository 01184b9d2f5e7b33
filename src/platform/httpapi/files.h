#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/httpapi/request.h"
#include "platform/httpapi/response.h"
#include "platform/httpx/headers.h"

namespace qv::httpapi {

// Streams a file with its length and modification time, honouring conditions on that time and a single byte
// range. `headers` give its Content-Type and whatever else. A missing file is a plain 404.
Response ServeFile(const Request& request, std::string_view path, httpx::Headers headers);

struct FormPart {
  std::string Name;
  std::string Filename;  // Its last element; empty for a part that is no file.
  std::string Content;
};

// The parts of a multipart/form-data body of at most `limit` bytes.
Result<std::vector<FormPart>> ReadMultipartForm(const Request& request, size_t limit);

}  // namespace qv::httpapi
