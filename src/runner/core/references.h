#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "context/reporefs/reporefs.h"
#include "context/workspace/workspace.h"
#include "runner/core/rows.h"
#include "runner/core/runner.h"
#include "runner/core/task_log.h"

namespace qv::runner {

// What a task reaches beyond its own folder, for coding and light runs alike. Each step reports what it found
// in the task's log and events, and none fails.
struct References {
  const Context& Ctx;
  const Runner& Worker;
  const TaskRow& Task;
  const TaskLog& Log;

  // The dependent folders of the task's repository, which is checked out in `dir`.
  workspace::Result Workspace(std::string_view dir, bool can_commit) const;
  // The same from rows that workspace::Read has read for the task's repository.
  workspace::Result Workspace(const workspace::Rows& read, std::string_view dir, bool can_commit) const;
  // With `report_ids` the event also carries the repositories' ids.
  reporefs::Result Repos(bool report_ids) const;
  // The prompt blocks of the backlog folders that the task names.
  std::string Backlog() const;
};

}  // namespace qv::runner
