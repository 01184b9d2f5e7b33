#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/result.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/result.h"
#include "runner/core/task_log.h"

// What crosses the review seam.
namespace qv::runner {

struct ReviewModel {
  std::string Vendor;
  std::string Model;  // May be empty.

  std::string Label() const { return Vendor + "/" + Model; }
  bool operator==(const ReviewModel&) const = default;
};

inline constexpr std::string_view kSeverityBlocking = "blocking";
inline constexpr std::string_view kSeverityMinor = "minor";

struct ReviewFinding {
  std::string ID;
  std::string Path;
  int64_t Line = 0;
  int64_t LineEnd = 0;  // 0 unless it is greater than Line.
  std::string Severity;
  std::string Title;
  std::string Body;
  std::string Category;
  std::string Evidence;
  std::optional<int64_t> Confidence;  // In per cent.
  std::string Suggestion;

  bool operator==(const ReviewFinding&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("path", self.Path);
    field("line", self.Line);
    field("line_end", self.LineEnd, json::kOmitEmpty);
    field("severity", self.Severity);
    field("title", self.Title);
    field("body", self.Body);
    field("category", self.Category, json::kOmitEmpty);
    field("evidence", self.Evidence, json::kOmitEmpty);
    field("confidence", self.Confidence, json::kOmitEmpty);
    field("suggestion", self.Suggestion, json::kOmitEmpty);
  }
};

// One turn of a reviewer or of the fixer.
struct ReviewTurn {
  std::string Prompt;
  StringMap<std::string> Env;
  std::vector<std::string> AddDirs;
};

struct CheckOutcome {
  bool Passed = false;
  std::string Output;
};

// The callbacks change the run's state: call them one at a time, on the thread that called the seam.
struct ReviewGateArgs {
  int64_t TaskID = 0;
  int64_t RunID = 0;
  std::string TaskKey;
  std::string Title;
  std::string Description;  // Plain text.
  std::string RepoName;
  std::string WorktreePath;
  std::string GitFlow;
  bool IsLocal = false;
  std::string BaseRev;
  int64_t MaxRounds = 0;
  ReviewModel Reviewer;
  std::optional<ReviewModel> Fallback;
  std::string TargetBlock;  // Tells the reviewer where the changes are.
  std::string Dir;          // The task's review folder.

  LogWriter Log;
  std::function<void(std::string_view type, const json::Object& payload)> Emit;
  std::function<vendors::AgentResult(const ReviewModel& model, const ReviewTurn& turn)> RunReviewer;
  std::function<vendors::AgentResult(const ReviewTurn& turn)> ResumeAgent;  // In the author's own session.
  std::function<Status(int64_t round)> CommitIfFlowCommits;
  std::function<CheckOutcome()> Verify;
  std::function<std::string()> BudgetStop;  // Why the budget is exceeded, or "".
  std::function<std::string()> CommitLog;
  std::function<std::vector<std::string>()> ChangedFiles;
  std::function<StringMap<std::string>()> RuleFiles;  // By path, as of the base revision.
};

inline constexpr std::string_view kReviewClean = "clean";
inline constexpr std::string_view kReviewHandoff = "handoff";  // Delivered, for a person to look at.
inline constexpr std::string_view kReviewHold = "hold";        // Not delivered.

struct ReviewGateResult {
  std::string Outcome;
  std::string Reason;  // Why the loop stopped, unless it is clean.
  int64_t Rounds = 0;
  int64_t Fixed = 0;
  int64_t Declined = 0;
  std::vector<ReviewFinding> Open;
  std::string Report;

  // One line for the task log and the notice, and one for the commit message.
  std::string Summary() const;
  std::string Trailer() const;
};

}  // namespace qv::runner
