#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backends/vendors/backend.h"
#include "base/collections.h"
#include "base/json.h"
#include "context/contextselect/contextselect.h"
#include "runner/core/task_log.h"

// What crosses the seams of seams.h.
namespace qv::runner {

struct Candidates {
  std::vector<contextselect::Item> Items;
  json::Value Retrieval;  // How they were found. It goes into the selection manifest unchanged.
};

struct RealityGateArgs {
  int64_t RepoID = 0;
  std::string WorktreePath;
  // Waits for the map, which is built beside the gate.
  std::function<std::string()> RepoMapText;
  std::string TaskKey;
  std::string Title;
  std::string Description;
  std::string Acceptance;
  std::string BranchName;
  std::string GiteaURL;
  std::string GiteaOwner;
  std::string GiteaRepo;
  std::string GiteaToken;
  std::string Provider;
  std::string CloneURL;
};

struct RealitySignal {
  // The runner reads "score" (0 to 100), "confidence", "warnings", "degraded_sources" and "evidence".
  json::Object Signal;
  std::string Text;  // The prompt block.
};

struct PlanGateArgs {
  int64_t TaskID = 0;
  std::string TaskKey;
  std::string Title;
  std::string Description;
  std::string Acceptance;
  int64_t RepoID = 0;
  std::string RepoName;
  int64_t TimeoutMinutes = 0;
  std::string WorktreePath;
  std::string ClaudeMode;  // The billing mode.
  const vendors::Backend* Backend = nullptr;
  std::string Model;
  LogWriter TaskLog;  // May be empty.
};

enum class BudgetState { kOK, kWarn, kExceeded };

struct BudgetCheck {
  BudgetState State = BudgetState::kOK;
  std::string Reason;
};

struct PreflightViolation {
  std::string Kind;
  std::string Path;
  std::string Detail;
  std::string Severity;
};

struct Preflight {
  bool OK = false;
  bool HasHardFailure = false;  // Fails the run without a retry.
  std::string Hint;             // The error context of the next attempt.
  std::vector<PreflightViolation> Violations;
  std::vector<std::string> FilesChanged;
  json::Object Summary;  // The payload of the preflight's event.
};

struct PatchSummary {
  bool OK = false;
  int64_t Commits = 0;
  int64_t Files = 0;
  int64_t FilesChanged = 0;
  int64_t Insertions = 0;
  int64_t Deletions = 0;
  std::string Error;
};

struct MemoryNote {
  std::string Content;
  std::string Kind;
  std::optional<std::string> Topic;
  json::Object Metadata;
};

struct FailureLesson {
  std::string TaskKey;
  std::string Title;
  std::string ErrorClass;
  std::string Hint;
  int64_t Attempts = 0;  // Those started.
  std::string ErrorText;
  std::optional<std::string> Topic;
  bool Cancelled = false;  // By the operator.
};

struct ArtifactFile {
  std::string LogicalPath;
  std::string Kind;
  std::string Title;
  std::string Data;
  bool Primary = false;
};

struct ArtifactHarvest {
  int64_t TaskID = 0;
  int64_t RunID = 0;
  std::optional<int64_t> RepoID;
  std::string TaskKey;
  std::string Vendor;
  std::string Model;
  std::string Dir;           // A light run's result folder.
  std::string Deliverables;  // A coding run's deliverables folder.
  std::string FinalMessage;
  std::vector<ArtifactFile> Files;
};

struct WorkflowShip {
  bool Hold = false;        // Commit on the task's branch and leave the delivery to a later step.
  bool MergeCheck = false;  // Look for conflicts with the default branch before the delivery.
};

struct WatchStart {
  int64_t TaskID = 0;
  std::string TaskKey;
  std::string Skill;
  StringMap<std::string> Params;
  std::string ResultDir;
};

}  // namespace qv::runner
