#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/httpapi/request.h"

namespace qv::httpapi {

struct FormPart {
  std::string Name;
  std::string Filename;  // Its last element; empty for a part that is no file.
  std::string Content;
};

// The parts of a multipart/form-data body of at most `limit` bytes.
Result<std::vector<FormPart>> ReadMultipartForm(const Request& request, size_t limit);

}  // namespace qv::httpapi
