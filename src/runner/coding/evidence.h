#pragma once

#include <cstdint>
#include <future>
#include <string>

#include "base/context.h"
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
  EarlyEvidence(const EarlyEvidence&) = delete;
  EarlyEvidence& operator=(const EarlyEvidence&) = delete;
  // Ends what is still at work, and waits for it.
  ~EarlyEvidence();

  // Each waits for its part and records it in the task's events and log: the map first.
  std::string RepoMap();
  RealitySignal Reality();

 private:
  const CodingRun& run_;
  std::string worktree_;
  // The context of both threads, ended when the evidence goes.
  CancelScope scope_;
  std::shared_future<repomap::Map> map_;
  std::future<RealitySignal> reality_;
};

// The operator's settings for what follows the evidence, as the settings' defaults have them.
struct EvidenceSettings {
  int64_t AbstainThreshold = 0;  // Off unless positive.
  int64_t RecallLimit = 2;       // Never negative.
};

EvidenceSettings ReadEvidenceSettings(const Context& ctx, const CodingRun& run);

// Stores the signal's score. When that is below the operator's threshold, fails the task and answers true.
bool AbstainBelowThreshold(const CodingRun& run, TaskCheckout& checkout, const RealitySignal& reality,
                           const EvidenceSettings& settings);

Candidates RecallMemory(const CodingRun& run, const taskscope::Scope& scope,
                        const EvidenceSettings& settings);

}  // namespace qv::runner::coding
