/*
 * Gives the seams neutral answers, so that a runner can work without the real ones. Apart from
 * RunPlanGate, which may write to the task's log, the methods ignore their arguments and return a
 * default-constructed value or nothing. The class keeps no state, so no call influences a later
 * one. A test double overrides just the methods it watches, and `override` makes a signature that
 * drifts from its seam fail to compile.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/core/seams.h"

namespace qv::runner {

// Every seam but the review, doing nothing and objecting to nothing. A test double derives from it.
class Free : public ContextSelector,
             public RealityGate,
             public PlanGate,
             public Budget,
             public Preflighter,
             public Patches,
             public Recaller,
             public CorpusIndexer,
             public TaskEnv,
             public TranscriptArchiver,
             public ArtifactHarvester,
             public WorkflowPhase,
             public ModelHealth,
             public OperatorBlock,
             public TaskWatcher {
 public:
  // The result is the same whatever ids and text are asked about.
  Candidates ContextCandidates(const Context&, const Runner&, int64_t, std::span<const int64_t>,
                               std::string_view, int64_t) override {
    return {};
  }
  RealitySignal RunRealityGate(const Context&, const Runner&, const RealityGateArgs&) override { return {}; }
  // Approves, with an empty plan.
  std::optional<std::string> RunPlanGate(const Context& ctx, const Runner& runner,
                                         const PlanGateArgs& args) override;
  // The amounts and limits are not compared, so the check comes out the same for any spending.
  BudgetCheck CheckBudget(const Decimal&, int64_t, const std::optional<Decimal>&, std::optional<int64_t>,
                          std::string_view) override {
    return {};
  }
  // An empty list, also for a repository that has an allowlist stored.
  std::vector<std::string> GetPreflightAllowlist(const Context&, const Runner&, int64_t, std::string_view,
                                                 std::string_view) override {
    return {};
  }
  // Nullopt, which says that there was no preflight, rather than a Preflight with empty fields.
  std::optional<Preflight> RunPreflight(const Context&, const Runner&, std::string_view, std::string_view,
                                        std::span<const std::string>, bool) override {
    return {};
  }
  // Nullopt again: no patch is written and there is no summary to read.
  std::optional<PatchSummary> GeneratePatches(const Context&, const Runner&, std::string_view,
                                              std::string_view, std::string_view, std::string_view,
                                              std::string_view) override {
    return {};
  }
  // Notes and lessons are dropped here, and WakeDigest is empty even after many of them.
  void Remember(const Context&, const Runner&, int64_t, int64_t, const MemoryNote&) override {}
  void RememberFailure(const Context&, const Runner&, int64_t, int64_t, const FailureLesson&) override {}
  std::string WakeDigest(const Context&, const Runner&, int64_t, bool) override { return {}; }
  void CorpusIndex(const Context&, const Runner&, int64_t) override {}
  // An empty map, so no variable comes from this seam.
  StringMap<std::string> SecretEnv(const Context&, const Runner&, int64_t, int64_t) override { return {}; }
  void ArchiveTranscript(const Context&, const Runner&, int64_t, int64_t, std::string_view) override {}
  void HarvestArtifacts(const Context&, const Runner&, const ArtifactHarvest&) override {}
  // A success with an empty list, not an error, so a caller that checks the result goes on without
  // inputs.
  Result<std::vector<std::string>> PrepareArtifactInputs(const Context&, const Runner&, int64_t,
                                                         std::string_view, bool) override {
    return {};
  }
  // The hook that DeferWorkflowGate files ends here when the workflow seam is a Free, and the task
  // stays as the run left it.
  void AfterRun(const Context&, const Runner&, int64_t, bool) override {}
  std::string InheritedSession(const Context&, const Runner&, int64_t) override { return {}; }
  WorkflowShip ShipPolicy(const Context&, const Runner&, int64_t) override { return {}; }
  std::string WorktreeOwner(const Context&, const Runner&, int64_t) override { return {}; }
  // Nullopt means no cooling time. MarkCooling discards what it is told, so this holds even
  // straight after a model has been marked.
  std::optional<Time> CoolingUntil(const Context&, const Runner&, std::string_view, std::string_view,
                                   std::string_view) override {
    return {};
  }
  void MarkCooling(const Context&, const Runner&, std::string_view, std::string_view, std::string_view,
                   std::string_view, Time, const vendors::GivenKey&) override {}
  // The empty block pairs with a RestoreOperatorBlock that writes nothing, so the pool is not
  // touched by either.
  std::string OperatorRequestBlock(const Context&, db::Pool&, std::string_view) override { return {}; }
  void RestoreOperatorBlock(const Context&, db::Pool&, std::string_view, std::string_view) override {}
  void ResumeWatches(const Context&, const Runner&) override {}
  // Reports success although no watch begins. StopWatches therefore has nothing to end and returns
  // at once, whatever time it is allowed.
  Status StartWatch(const Context&, const Runner&, const WatchStart&) override { return {}; }
  void StopWatches(Duration) override {}
  std::vector<std::string> TurnImages(const Context&, const Runner&, std::string_view) override { return {}; }
};

}  // namespace qv::runner
