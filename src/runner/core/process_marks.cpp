/*
 * EndTaskProcesses computes the mark anew instead of looking it up, so TaskMark must give the same
 * value for as long as marked programs run.
 */
#include "runner/core/process_marks.h"

#include <fmt/format.h>

#include "base/crypto.h"

namespace qv::runner {

proc::Mark TaskMark(const db::Pool& pool, int64_t task_id) {
  const db::Endpoint target = pool.Config().Target();
  // The line breaks keep the three fields apart before hashing.
  const std::string database =
      crypto::Sha256Hex(fmt::format("{}\n{}\n{}", target.Host, target.Port, target.Database)).substr(0, 16);
  return {.Name = "AGENT_TASK_MARK", .Value = fmt::format("{}-{}", database, task_id)};
}

size_t EndTaskProcesses(const db::Pool& pool, int64_t task_id) {
  return proc::KillMarked(TaskMark(pool, task_id));
}

}  // namespace qv::runner
