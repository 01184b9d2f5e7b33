#pragma once

#include <cstdint>

#include "platform/db/db.h"
#include "platform/proc/proc.h"

// Every program that a task's run starts carries its task's mark, and so do their descendants. A cancel or
// a reclaim ends exactly those, in whichever worker of this host they run and after a restart too.
namespace qv::runner {

// The mark of a task of the database that `pool` opens. Tasks of another database on the same host, which
// may share the id, get another mark.
proc::Mark TaskMark(const db::Pool& pool, int64_t task_id);

// Ends what remains of the task's programs, and tells how many trees there were.
size_t EndTaskProcesses(const db::Pool& pool, int64_t task_id);

}  // namespace qv::runner
