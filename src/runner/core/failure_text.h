#pragma once

#include <string>

#include "backends/vendors/result.h"
#include "base/text.h"

namespace qv::runner {

// All that an agent program said about its failure, for classifying it. Not redacted.
inline std::string CliFailureText(const vendors::AgentResult& result) {
  const std::string errors = result.Error + '\n' + Join(result.Errors, "\n");
  return result.IsError ? errors + '\n' + result.Result : errors;
}

}  // namespace qv::runner
