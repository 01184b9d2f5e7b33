#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "api/deps.h"
#include "base/json.h"
#include "knowledge/memory/memory.h"
#include "knowledge/report/report.h"

// The read lanes of repository memory: recall, transcripts, facts and decisions, for a running agent by its
// task key and for the operator by repository id. Once the task or repository is known, every lane answers
// 200 with its results and the search report, also when nothing could be searched.
namespace qv::api::memory {

// The first half of every task lane: the task, its report and the one repository that it searches.
struct TaskLane {
  int64_t TaskID = 0;
  report::Retrieval Report;
  int64_t RepoID = 0;
  std::vector<int64_t> Readable;  // What the task's scope may read.
};

// The lane for the path value "task_key", or the answer to give instead: `empty` with the report's keys when
// the task has no repository or may read none of those requested, or the task's refusal.
Result<TaskLane> ResolveTaskLane(const Context& ctx, const Deps& deps, const Request& request,
                                 const json::Object& empty);

json::Object RenderRecall(std::span<const qv::memory::Memory> memories);
json::Object RenderTranscripts(std::span<const qv::memory::Memory> memories);
json::Object RenderDecisions(std::span<const qv::memory::Memory> memories);

void RegisterReadLanes(Router& router, const Deps& deps);

}  // namespace qv::api::memory
