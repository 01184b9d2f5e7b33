#pragma once

#include <string>
#include <string_view>

#include "context/taskscope/taskscope.h"
#include "runner/coding/checkout.h"
#include "runner/coding/run.h"
#include "runner/core/seam_records.h"

// What is found out about a new task before an agent starts on it.
namespace qv::runner::coding {

std::string BuildRepoMap(const CodingRun& run, std::string_view worktree);

RealitySignal RunRealityGate(const CodingRun& run, const TaskCheckout& checkout, std::string_view repo_map);

// Stores the signal's score. When that is below the operator's threshold, fails the task and answers true.
bool AbstainBelowThreshold(const CodingRun& run, TaskCheckout& checkout, const RealitySignal& reality);

Candidates RecallMemory(const CodingRun& run, const taskscope::Scope& scope);

}  // namespace qv::runner::coding
