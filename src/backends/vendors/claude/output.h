#pragma once

#include "backends/vendors/result.h"

namespace qv::vendors {

// Fills the result from its RawOutput, which is one JSON record.
void ReadClaudeOutput(AgentResult& result);

}  // namespace qv::vendors
