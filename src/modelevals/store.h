#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/result.h"
#include "base/context.h"
#include "base/result.h"
#include "gitops/pull_request.h"
#include "modelevals/downstream.h"
#include "modelevals/eval.h"
#include "modelevals/metrics.h"
#include "platform/db/db.h"

namespace qv::modelevals {

// The reviewer's calls of one review round, summed. Vendor and models are those of the last call.
struct ReviewerRound {
  int64_t TaskID = 0;
  int64_t Round = 0;
  std::string Vendor;
  std::string Model;
  std::string ReportedModel;
  std::string Billing;
  int64_t WallMS = 0;
  int64_t Turns = 0;
  vendors::TokenUsage Usage;
  double CostUSD = 0;
  bool Failed = false;  // No call exited with 0.
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;
  ReviewRoundFacts Facts;
  bool Backfilled = false;
};

struct StoredReviewRound {
  ReviewRoundFacts Facts;
  std::string ReviewerModel;
};

struct TaskForKind {
  std::string TaskType;
  std::string Title;
  std::string Description;
  std::string WorkKind;
};

struct PollReport {
  int64_t Settled = 0;
  std::optional<Error> Err;  // Every failure of the pass, one a line.
};

struct BackfillReport {
  int64_t Runs = 0;
  int64_t AuthorRows = 0;
  int64_t ReviewerRows = 0;
  bool AlreadyDone = false;
  std::optional<Error> Err;  // What ended the pass early. The rows counted stay.
};

// Turns a stored token, which may be a vault reference, into the secret.
using TokenResolver = std::function<std::string(const Context&, std::string_view stored)>;

// The tables `run_metrics` and `run_evals`, and the work kind of a task. It has no state of its own:
//
//   modelevals::Store{pool}.MarkFinal(ctx, task_id)
//
// Recording a run or a round again rewrites its row.
struct Store {
  // Without it RecordAuthor, RecordReviewer, MarkFinal and MarkRework do nothing. The rest need it.
  db::Execer* Pool = nullptr;

  // What the run's row, its task and its newest events tell.
  Result<AttemptFacts> LoadFacts(const Context& ctx, int64_t run_id) const;

  // Measures an attempt by its stored facts with `facts` laid over them, and evaluates it if there is
  // evidence. Without a run id or a vendor nothing is written, and the row's ID is 0.
  Result<MetricRow> RecordAuthor(const Context& ctx, int64_t run_id, AttemptFacts facts) const;

  // Returns the row's id. Stored counts of lines and tool calls stay where `row` has none.
  Result<int64_t> UpsertAuthor(const Context& ctx, const MetricRow& row) const;

  // Writes all of the verdicts or none. A verdict replaces an earlier one of its key and version.
  Status UpsertEvals(const Context& ctx, int64_t metric_id, std::span<const Eval> evals) const;

  // Flags the task's latest attempt as the one that ended it, and no other.
  Status MarkFinal(const Context& ctx, int64_t task_id) const;

  // Counts the round's findings.
  Result<StoredReviewRound> LoadReviewRound(const Context& ctx, int64_t task_id, int64_t round) const;

  // Measures and evaluates a review round. Returns the row's id, which is 0 without a task or a vendor.
  Result<int64_t> RecordReviewer(const Context& ctx, const ReviewerRound& round) const;

  Result<TaskForKind> LoadTaskForKind(const Context& ctx, int64_t task_id) const;

  // Gives a kind to a task that has none, and then to its attempts that have none. False when it had one.
  Result<bool> StampWorkKind(const Context& ctx, int64_t task_id, std::string_view kind,
                             std::string_view source) const;

  // The final successful coding runs of the last 15 days without a verdict on reverting, oldest first.
  Result<std::vector<PendingOutcome>> PendingPROutcomes(const Context& ctx, int64_t limit) const;

  // Asks what became of the pending runs' pull requests, and passes the runs that saw no rework for a week.
  // One run's failure does not stop the pass. `resolve` may be empty.
  PollReport PollOutcomes(const Context& ctx, const gitops::PRSource& source, const TokenResolver& resolve,
                          Time now) const;

  // Marks as reworked the tasks that this one names and that succeeded in the week before it was filed.
  // Returns how many.
  Result<int64_t> MarkRework(const Context& ctx, int64_t task_id) const;

  // Measures the runs and review rounds since `since` that have no row.
  BackfillReport Backfill(const Context& ctx, Time since) const;

  // Backfill of the last 90 days, until it has once succeeded on this database.
  BackfillReport RunBackfill(const Context& ctx, Time now) const;
};

}  // namespace qv::modelevals
