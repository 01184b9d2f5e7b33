#pragma once

#include "backends/vendors/result.h"

namespace qv::vendors {

// Fills the result from its RawOutput, which is one JSON record or a line of JSON for each event.
void ReadAntigravityOutput(AgentResult& result);

}  // namespace qv::vendors
