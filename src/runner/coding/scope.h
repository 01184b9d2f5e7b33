#pragma once

#include <string_view>

#include "context/reporefs/reporefs.h"
#include "context/taskscope/taskscope.h"
#include "context/workspace/workspace.h"
#include "runner/coding/checkout.h"
#include "runner/coding/run.h"

namespace qv::runner::coding {

// The repositories that the task may read and write, from the rows that taskscope::ReadRows has read for its
// repository with its indexes. More than its own are reported. Never fails.
taskscope::Scope ResolveScope(const CodingRun& run, const TaskCheckout& checkout,
                              const workspace::Result& workspace, const reporefs::Result& refs,
                              const taskscope::Rows& read);

}  // namespace qv::runner::coding
