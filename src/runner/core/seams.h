#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/decimal.h"
#include "base/result.h"
#include "runner/core/review_records.h"  // IWYU pragma: export
#include "runner/core/seam_records.h"    // IWYU pragma: export

namespace qv::db {
class Pool;
}

// The optional services of a run, which higher areas implement and app/ binds. Every implementation is called
// from several runs at once. free.h has the answers of a seam that is not bound.
namespace qv::runner {

struct Runner;
class WorkerRoutes;

class ContextSelector {
 public:
  virtual ~ContextSelector() = default;
  // What is remembered and indexed about the task. Asked once a run.
  virtual Candidates ContextCandidates(const Context& ctx, const Runner& runner, int64_t repo_id,
                                       std::span<const int64_t> readable_repo_ids, std::string_view query,
                                       int64_t limit) = 0;
};

class RealityGate {
 public:
  virtual ~RealityGate() = default;
  virtual RealitySignal RunRealityGate(const Context& ctx, const Runner& runner,
                                       const RealityGateArgs& args) = 0;
};

class PlanGate {
 public:
  virtual ~PlanGate() = default;
  // The approved plan, which may be empty. Nothing stops the run, and leaves the task as the gate set it.
  virtual std::optional<std::string> RunPlanGate(const Context& ctx, const Runner& runner,
                                                 const PlanGateArgs& args) = 0;
};

class Budget {
 public:
  virtual ~Budget() = default;
  virtual BudgetCheck CheckBudget(const Decimal& cost_usd, int64_t wall_ms,
                                  const std::optional<Decimal>& max_cost_usd,
                                  std::optional<int64_t> max_wall_seconds, std::string_view billing_mode) = 0;
};

class Preflighter {
 public:
  virtual ~Preflighter() = default;
  // The paths that the change may touch.
  virtual std::vector<std::string> GetPreflightAllowlist(const Context& ctx, const Runner& runner,
                                                         int64_t task_id, std::string_view task_mode,
                                                         std::string_view approved_plan) = 0;
  // Nothing counts as a pass.
  virtual std::optional<Preflight> RunPreflight(const Context& ctx, const Runner& runner,
                                                std::string_view worktree, std::string_view base_rev,
                                                std::span<const std::string> allowlist, bool is_local) = 0;
};

// What git answered for a patch export, read before the export writes anything.
class PatchReading {
 public:
  virtual ~PatchReading() = default;
};

class Patches {
 public:
  virtual ~Patches() = default;
  // `worktree` is empty unless the repository is a local one.
  virtual std::optional<PatchSummary> GeneratePatches(const Context& ctx, const Runner& runner,
                                                      std::string_view task_key, std::string_view repo_name,
                                                      std::string_view base_ref, std::string_view branch,
                                                      std::string_view worktree) = 0;
  // GeneratePatches in two halves, so that the reads can be made beside other work once nothing moves the
  // branch any more, and the patches written where GeneratePatches would have run. A seam that does not
  // split reads nothing ahead, and then GeneratePatches runs instead.
  virtual std::shared_ptr<const PatchReading> ReadPatches(const Context& /*ctx*/, const Runner& /*runner*/,
                                                          std::string_view /*task_key*/,
                                                          std::string_view /*repo_name*/,
                                                          std::string_view /*base_ref*/,
                                                          std::string_view /*branch*/,
                                                          std::string_view /*worktree*/) {
    return nullptr;
  }
  virtual std::optional<PatchSummary> WritePatches(const Context& /*ctx*/, const Runner& /*runner*/,
                                                   const PatchReading& /*read*/) {
    return std::nullopt;
  }
};

class Recaller {
 public:
  virtual ~Recaller() = default;
  virtual void Remember(const Context& ctx, const Runner& runner, int64_t repo_id, int64_t task_id,
                        const MemoryNote& note) = 0;
  virtual void RememberFailure(const Context& ctx, const Runner& runner, int64_t repo_id, int64_t task_id,
                               const FailureLesson& lesson) = 0;
  virtual std::string WakeDigest(const Context& ctx, const Runner& runner, int64_t repo_id, bool force) = 0;
};

class CorpusIndexer {
 public:
  virtual ~CorpusIndexer() = default;
  virtual void CorpusIndex(const Context& ctx, const Runner& runner, int64_t repo_id) = 0;
};

class TaskEnv {
 public:
  virtual ~TaskEnv() = default;
  // The secrets granted to the task, by variable name.
  virtual StringMap<std::string> SecretEnv(const Context& ctx, const Runner& runner, int64_t task_id,
                                           int64_t repo_id) = 0;
};

class TranscriptArchiver {
 public:
  virtual ~TranscriptArchiver() = default;
  virtual void ArchiveTranscript(const Context& ctx, const Runner& runner, int64_t repo_id, int64_t task_id,
                                 std::string_view task_key) = 0;
};

class ArtifactHarvester {
 public:
  virtual ~ArtifactHarvester() = default;
  virtual void HarvestArtifacts(const Context& ctx, const Runner& runner, const ArtifactHarvest& harvest) = 0;
  // Puts the task's pinned inputs into `result_dir` and names them; with `restore`, its own earlier artifacts
  // too. An error fails the task.
  virtual Result<std::vector<std::string>> PrepareArtifactInputs(const Context& ctx, const Runner& runner,
                                                                 int64_t task_id, std::string_view result_dir,
                                                                 bool restore) = 0;
};

class WorkflowPhase {
 public:
  virtual ~WorkflowPhase() = default;
  // Never called inside a run: see DeferWorkflowGate.
  virtual void AfterRun(const Context& ctx, const Runner& runner, int64_t task_id, bool success) = 0;
  // The agent session to resume, or "" for a fresh one.
  virtual std::string InheritedSession(const Context& ctx, const Runner& runner, int64_t task_id) = 0;
  virtual WorkflowShip ShipPolicy(const Context& ctx, const Runner& runner, int64_t task_id) = 0;
  // The key of the task whose worktree this one reuses, or "" for its own.
  virtual std::string WorktreeOwner(const Context& ctx, const Runner& runner, int64_t task_id) = 0;
};

class ModelHealth {
 public:
  virtual ~ModelHealth() = default;
  // Nothing when the model is not cooling down.
  virtual std::optional<Time> CoolingUntil(const Context& ctx, const Runner& runner, std::string_view vendor,
                                           std::string_view model, std::string_view billing_mode) = 0;
  // `refused` is the key whose refusal began the cool-down, empty for any other: the row keeps it in place of
  // what an earlier mark kept.
  virtual void MarkCooling(const Context& ctx, const Runner& runner, std::string_view vendor,
                           std::string_view model, std::string_view billing_mode, std::string_view reason,
                           Time until, const vendors::GivenKey& refused) = 0;
};

class ReviewGate {
 public:
  virtual ~ReviewGate() = default;
  virtual ReviewGateResult RunReviewGate(const Context& ctx, const Runner& runner,
                                         const ReviewGateArgs& args) = 0;
};

class OperatorBlock {
 public:
  virtual ~OperatorBlock() = default;
  // Takes the pending messages to the task as one prompt block; "" when there are none.
  virtual std::string OperatorRequestBlock(const Context& ctx, db::Pool& pool, std::string_view task_key) = 0;
  // Hands back a block that was taken but never delivered.
  virtual void RestoreOperatorBlock(const Context& ctx, db::Pool& pool, std::string_view task_key,
                                    std::string_view block) = 0;
};

class TaskWatcher {
 public:
  virtual ~TaskWatcher() = default;
  virtual void ResumeWatches(const Context& ctx, const Runner& runner) = 0;
  virtual Status StartWatch(const Context& ctx, const Runner& runner, const WatchStart& start) = 0;
  virtual void StopWatches(Duration grace) = 0;
  // The images for the agent's next turn.
  virtual std::vector<std::string> TurnImages(const Context& ctx, const Runner& runner,
                                              std::string_view task_key) = 0;
};

// A member is null when it is not bound. A run takes `runner.Caps.SeamSet.OrFree()` once, at its start.
struct Seams {
  std::shared_ptr<ContextSelector> Context;
  std::shared_ptr<RealityGate> Reality;
  std::shared_ptr<PlanGate> Plan;
  std::shared_ptr<runner::Budget> Budget;
  std::shared_ptr<Preflighter> Preflight;
  std::shared_ptr<runner::Patches> Patches;
  std::shared_ptr<Recaller> Memory;
  std::shared_ptr<CorpusIndexer> Corpus;
  std::shared_ptr<TaskEnv> Env;
  std::shared_ptr<TranscriptArchiver> Archive;
  std::shared_ptr<ArtifactHarvester> Artifacts;
  std::shared_ptr<WorkflowPhase> Workflow;
  std::shared_ptr<ModelHealth> Health;
  std::shared_ptr<ReviewGate> Review;

  // A copy with Free in every empty place but Review: without that seam there is no review loop.
  Seams OrFree() const;
  // Whether Artifacts is bound to something other than Free.
  bool HasArtifacts() const;
};

struct Capabilities {
  bool KelmLanes = false;  // The worker serves the agents' lanes: messages, memory, the approval gate.
  Seams SeamSet;
  std::shared_ptr<OperatorBlock> Operator;
  std::shared_ptr<TaskWatcher> Watch;
  // What a run's own listener serves to its agent (invoke/run_port.h); null where the worker has no routes.
  std::shared_ptr<WorkerRoutes> Routes;

  OperatorBlock& OperatorOrFree() const;
  TaskWatcher& WatchOrFree() const;
};

}  // namespace qv::runner
