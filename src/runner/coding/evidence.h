#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "context/repomap/repomap.h"
#include "context/taskscope/taskscope.h"
#include "runner/coding/checkout.h"
#include "runner/coding/run.h"
#include "runner/core/seam_records.h"

// What is found out about a new task before an agent starts on it.
namespace qv::runner::coding {

// The repository map, built on a thread of its own while the rest of the run's context is gathered. It needs
// only the checkout's files.
class RepoMapBuild {
 public:
  RepoMapBuild(const CodingRun& run, std::string worktree);

  // Waits for the map. The first call records it in the task's events and log. From any thread; what the
  // build threw is thrown again.
  const std::string& Text();

 private:
  const CodingRun& run_;
  repomap::Map map_;
  std::exception_ptr failure_;
  std::once_flag reported_;
  std::jthread builder_;
};

// The map may still be in the making: the gate's other sources need none of it.
RealitySignal RunRealityGate(const CodingRun& run, const TaskCheckout& checkout, RepoMapBuild& repo_map);

// Stores the signal's score. When that is below the operator's threshold, fails the task and answers true.
bool AbstainBelowThreshold(const CodingRun& run, TaskCheckout& checkout, const RealitySignal& reality);

Candidates RecallMemory(const CodingRun& run, const taskscope::Scope& scope);

}  // namespace qv::runner::coding
