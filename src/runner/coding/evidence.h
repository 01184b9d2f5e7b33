#pragma once

#include <future>
#include <string>

#include "context/repomap/repomap.h"
#include "context/taskscope/taskscope.h"
#include "runner/coding/checkout.h"
#include "runner/coding/run.h"
#include "runner/core/seam_records.h"

// What is found out about a new task before an agent starts on it.
namespace qv::runner::coding {

// The repository map and the reality gate, which need only the checkout and the task, each on a thread of
// its own from its construction, while the rest of the run's context is gathered. The gate's map source
// waits for the map; its other sources need none of it. What either threw is thrown again by the call that
// waits for it.
class EarlyEvidence {
 public:
  EarlyEvidence(const CodingRun& run, std::string worktree, std::string branch);

  // Each waits for its part and records it in the task's events and log: the map first.
  std::string RepoMap();
  RealitySignal Reality();

 private:
  const CodingRun& run_;
  std::shared_future<repomap::Map> map_;
  std::future<RealitySignal> reality_;
};

// Stores the signal's score. When that is below the operator's threshold, fails the task and answers true.
bool AbstainBelowThreshold(const CodingRun& run, TaskCheckout& checkout, const RealitySignal& reality);

Candidates RecallMemory(const CodingRun& run, const taskscope::Scope& scope);

}  // namespace qv::runner::coding
