#pragma once

#include "base/context.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "runner/core/seam_records.h"

// Filing what a run leaves: the runner's own files, the result or deliverables folder, and the final message.
namespace qv::artifacts::folders {

// A failure is logged and the next file follows. A result folder with a RESULT.md stands in for the final
// message, whose earlier artifact then goes. A coding run's artifacts carry the task's newest run.
void Harvest(const Context& ctx, db::Pool& pool, const logging::Logger& log, runner::ArtifactHarvest harvest);

}  // namespace qv::artifacts::folders
