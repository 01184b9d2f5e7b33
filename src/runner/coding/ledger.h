#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "runner/coding/attempt.h"
#include "runner/coding/checkout.h"
#include "runner/coding/run.h"
#include "runner/metrics/metrics.h"

namespace qv::runner::coding {

// The run's rows of task_runs, with their metrics. Those of a failed attempt are recorded as its row is
// closed; a delivered one's row is closed by Succeed, and its metrics follow with RecordSucceeded when the
// caller is ready for them. Closing also works after the run was stopped.
class Ledger {
 public:
  static constexpr size_t kMaxErrorLog = 500;

  Ledger(const CodingRun& run, const TaskCheckout& checkout);

  // Gives the id of the attempt's new row.
  Result<int64_t> Open(const Attempt& attempt, std::string_view session_id);
  int64_t Opened() const { return opened_; }

  // Stores the figures and the output of an attempt whose agent has succeeded.
  void MarkVerifying(const Attempt& attempt, std::string_view session_id) const;

  // The caller cuts `error_log`, with Excerpt.
  void Fail(int64_t run_id, std::string_view error_log, std::optional<int64_t> duration_ms = std::nullopt);
  // Closes the row of an attempt whose work was delivered. Its metrics follow with RecordSucceeded, which
  // reads the worktree unless `worktree`, what WorktreeEvidence gave, was read when nothing more could change
  // the worktree.
  void Succeed(int64_t run_id, std::string_view pr_url, std::string_view pr_body);
  void RecordSucceeded(int64_t run_id, std::optional<modelevals::EvalFacts> worktree = std::nullopt);
  // What the metrics of an attempt read of the worktree.
  modelevals::EvalFacts WorktreeEvidence() const;

  RunMetrics& Metrics() { return metrics_; }
  void RecordProviderSignal(int64_t run_id, std::string_view signal);
  void MarkFinal() const;

 private:
  void Record(int64_t run_id, bool succeeded, std::optional<modelevals::EvalFacts> worktree = std::nullopt);

  const CodingRun& run_;
  const TaskCheckout& checkout_;
  RunMetrics metrics_;
  int64_t opened_ = 0;
};

}  // namespace qv::runner::coding
