#pragma once

#include <string_view>

#include "runner/coding/run.h"

namespace qv::runner::coding {

// Takes a run from its checkout to its end, and answers whether it succeeded. However it ends, a crash
// included, its work is kept, its checkout is settled and its workflow is told.
bool Execute(const CodingRun& run, std::string_view billing_mode);

}  // namespace qv::runner::coding
