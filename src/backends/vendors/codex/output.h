#pragma once

#include "backends/vendors/result.h"

namespace qv::vendors {

// Fills the result from its RawOutput, which is a line of JSON for each event.
void ReadCodexOutput(AgentResult& result);

}  // namespace qv::vendors
