#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/decimal.h"
#include "base/result.h"
#include "platform/db/db.h"

// A task and its repository as coding and light runs see them. A NULL reads as the member's default.
namespace qv::runner {

struct TaskRow {
  int64_t ID = 0;
  std::string TaskKey;
  std::string Title;
  std::string Description;
  std::string Acceptance;
  bool SkipVerify = false;
  std::string TaskType = "coding";  // In lower case.
  bool IsContinuation = false;
  std::string CompactedContext;
  std::string BackupModel;
  std::string BackupVendor;
  std::string AgentVendor;
  std::string ClaudeModel;
  std::optional<int64_t> MaxTurns;
  std::optional<Decimal> MaxCostUSD;
  std::optional<int64_t> MaxWallSeconds;
  std::string Mode = "autonomous";
  std::string GitFlow = "branch";  // Never empty.
  std::optional<int64_t> RepoID;
  std::string CreatedBy;
  bool ReviewLoop = false;
  std::string ReviewVendor;
  std::string ReviewModel;
  int64_t ReviewMaxRounds = 2;
  std::string MCPMode = "repo";

  // Filled by ExtractImages. Files holds the images, then the other attachments.
  std::vector<std::string> Images;
  std::vector<std::string> Files;

  // Those in which other repositories and backlog folders may be named.
  std::vector<std::string> Texts() const { return {Title, Description, Acceptance}; }

  static void Columns(auto& self, auto&& read) {
    read(self.ID, self.TaskKey, self.Title, self.Description, self.Acceptance, self.SkipVerify, self.TaskType,
         self.IsContinuation, self.CompactedContext, self.BackupModel, self.BackupVendor, self.AgentVendor,
         self.ClaudeModel, self.MaxTurns, self.MaxCostUSD, self.MaxWallSeconds, self.Mode, self.GitFlow,
         self.RepoID, self.CreatedBy, self.ReviewLoop, self.ReviewVendor, self.ReviewModel,
         self.ReviewMaxRounds, self.MCPMode);
  }
};

struct RepoRow {
  int64_t ID = 0;
  std::string Name;
  std::string GiteaURL;  // Of a local repository: its root folder.
  std::string GiteaOwner;
  std::string GiteaRepo;
  std::string GiteaToken;  // The secret itself, known to the redactor.
  std::string CloneURL;
  std::string DefaultBranch = "main";
  std::string Provider;
  std::string AgentVendor = "anthropic";
  std::string ClaudeModel;  // Chosen for AgentVendor, with which it goes.
  std::string AllowedTools;
  int64_t MaxRetries = 2;  // The attempts of one run.
  int64_t TimeoutMin = 60;
  std::string PreCmd;
  std::string BuildCmd;
  std::string TestCmd;
  std::string LintCmd;

  bool IsLocal() const;
  // The model that a task of `vendor` naming none of its own runs with: the repository's, when it is for
  // that vendor, else "" for the vendor's default.
  std::string ModelFor(std::string_view vendor) const;
};

// The vendor and the concrete model that a run of `task` starts with: "" for the vendor's default.
std::string TaskVendor(const TaskRow& task);
std::string TaskModel(const TaskRow& task, const RepoRow& repo);

// Both fail with db::kErrNoRows when there is no such row.
Result<TaskRow> LoadTask(const Context& ctx, db::Execer& db, int64_t task_id);
Result<RepoRow> LoadRepo(const Context& ctx, db::Execer& db, int64_t repo_id);

// For notices: "" when there is no repository or it cannot be read.
std::string LoadRepoName(const Context& ctx, db::Execer& db, std::optional<int64_t> repo_id);

// Whether the task is one agent run without the coding pipeline.
bool IsLightTask(std::string_view task_type, std::optional<int64_t> repo_id);

// The job's limit, else the task's, else the usual one. Nothing for -1, which means no limit.
std::optional<int64_t> TurnLimit(std::optional<int64_t> of_job, std::optional<int64_t> of_task);

// The session of the task's latest run that has one, or "". Also clears the task's continuation flag, so that
// its next job starts afresh.
std::string TakeContinuation(const Context& ctx, db::Execer& db, int64_t task_id);

}  // namespace qv::runner
