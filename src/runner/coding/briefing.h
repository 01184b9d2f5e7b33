#pragma once

#include <optional>
#include <string>
#include <vector>

#include "context/reporefs/reporefs.h"
#include "context/taskscope/taskscope.h"
#include "context/workspace/workspace.h"
#include "runner/coding/checkout.h"
#include "runner/coding/evidence.h"
#include "runner/coding/read_ahead.h"
#include "runner/coding/run.h"
#include "runner/coding/run_skills.h"
#include "runner/core/seam_records.h"
#include "runner/prompts/coding_prompt.h"
#include "runner/rotation/rotation.h"

namespace qv::runner::coding {

// All that is gathered once, before the first attempt. It does not change afterwards.
struct Briefing {
  workspace::Result Workspace;
  std::string ResultDir;  // Named only if it holds pinned inputs or takes the deliverables.
  std::vector<std::string> PinnedInputs;
  std::string DeliverablesDir;
  reporefs::Result Refs;
  taskscope::Scope Scope;
  std::string Backlog;
  // A continuation has none of these four.
  std::string RepoMap;
  RealitySignal Reality;
  Candidates Recall;
  std::string ApprovedPlan;
  std::string GateBlock;
  std::string SkillBlock;
  std::vector<std::string> PreflightAllowlist;

  // What every prompt of the run has in common.
  PromptInput Prompt(const CodingRun& run, const TaskCheckout& checkout) const;
  // Renews the leases on the repository and the workspace.
  void ExtendLocks(const CodingRun& run) const;
};

// Fills in a briefing step by step, so that the end of a run that stops early still finds what was gathered.
struct Preparation {
  const CodingRun& Run;
  TaskCheckout& Checkout;
  RunSkills& Skills;
  Briefing& Brief;
  // Gathered while the reach is resolved, or from the moment a new worktree is there; a continuation has
  // none.
  std::optional<EarlyEvidence>& Early;
  // What needs nothing of the worktree, read while it was set up.
  ReadAhead& Ahead;

  // After false the task has been failed or cancelled, or left as the plan gate set it.
  bool ResolveReach();
  bool CollectEvidence();
  bool RunPlanGate(const AgentState& agent);
  bool PreparePromptBlocks();

 private:
  bool PrepareArtifactInputs();
  void PrepareDeliverables(const std::string& folder);
  void Fail(std::string_view label, std::string_view event_type, const Error& error);
};

}  // namespace qv::runner::coding
