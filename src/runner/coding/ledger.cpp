/*
 * Keeps the database rows of a run's attempts and passes their metrics on. A row is opened first,
 * and the id that comes back is what each later call names. Facts for the metrics gather in one
 * shared member through NoteMetricFacts, and Record hands that member over together with the
 * worktree's path and base, so a fact must be noted before the Record that should carry it.
 */
#include "runner/coding/ledger.h"

#include <string>

#include "base/text.h"
#include "platform/db/db.h"
#include "runner/core/outage.h"
#include "runner/core/status.h"
#include "vault/safe_text.h"

namespace qv::runner::coding {
namespace {

// Applies to the raw output and to the result text separately, not to their sum.
constexpr size_t kMaxStoredOutput = 50000;

}  // namespace

// The run and the checkout are held by reference, so both must outlive the ledger.
Ledger::Ledger(const CodingRun& run, const TaskCheckout& checkout)
    : run_(run), checkout_(checkout), metrics_{.TaskID = run.Task.ID, .TaskKey = run.Task.TaskKey} {}

Result<int64_t> Ledger::Open(const Attempt& attempt, std::string_view session_id) {
  Result<int64_t> id = run_.Worker.Pool.QueryOne<int64_t>(run_.Ctx, R"(
      INSERT INTO task_runs (task_id, attempt, branch, status, started_at, session_id)
      VALUES ($1, $2, $3, 'started', NOW(), $4) RETURNING id)",
                                                          run_.Task.ID, attempt.Number, checkout_.Branch(),
                                                          NilIfEmpty(session_id));
  // Counts inserted rows only: after a failed insert Opened() is unchanged.
  if (id) ++opened_;
  return std::move(id).Wrap("could not insert task_run");
}

// The row is found by attempt.RunID, so Open must have succeeded and its id been stored in the
// attempt. A failed update is ignored and leaves the row as it was.
void Ledger::MarkVerifying(const Attempt& attempt, std::string_view session_id) const {
  run_.Worker.Pool
      .Exec(run_.Ctx, R"(
      UPDATE task_runs
      SET status = 'verifying', session_id = $2, cost_usd = $3, duration_ms = $4, turns = $5, claude_output = $6,
          result_text = $7
      WHERE id = $1)",
            attempt.RunID, NilIfEmpty(session_id), attempt.Cost, attempt.DurationMS, attempt.Result.NumTurns,
            vault::Excerpt(attempt.Result.RawOutput, kMaxStoredOutput),
            vault::Excerpt(attempt.Result.Result, kMaxStoredOutput))
      .Ignore();
}

// Without a duration COALESCE keeps the one in the row, such as the figure that MarkVerifying
// stored.
void Ledger::Fail(int64_t run_id, std::string_view error_log, std::optional<int64_t> duration_ms) {
  OutlastOutage(run_.Ctx, run_.Worker.Log, run_.Task.ID, [&](const Context& once) {
    return run_.Worker.Pool.Exec(once, R"(
      UPDATE task_runs
      SET status = 'failed', finished_at = NOW(), error_log = $2, duration_ms = COALESCE($3, duration_ms)
      WHERE id = $1)",
                                 run_id, error_log, duration_ms);
  }).Ignore();
  // Reached whether or not the update went through, since its result is dropped above.
  Record(run_id, /*succeeded=*/false);
}

void Ledger::Succeed(int64_t run_id, std::string_view pr_url, std::string_view pr_body) {
  const Result<int64_t> closed =
      OutlastOutage(run_.Ctx, run_.Worker.Log, run_.Task.ID, [&](const Context& once) {
        return run_.Worker.Pool.Exec(
            once, "UPDATE task_runs SET status = 'success', finished_at = NOW(), pr_url = $2 WHERE id = $1",
            run_id, NilIfEmpty(pr_url));
      });
  // Only logged: the work is already delivered, and the caller gets no result.
  if (!closed) {
    run_.Worker.Log.Warn("record successful run",
                         {{"task", run_.Task.TaskKey}, {"run_id", run_id}, {"err", closed.error()}});
  }
  if (!pr_url.empty()) {
    NoteMetricFacts(metrics_, run_id, {.Evidence = modelevals::EvalFacts{.PRBody = std::string(pr_body)}});
  }
}

void Ledger::RecordSucceeded(int64_t run_id, std::optional<modelevals::EvalFacts> worktree) {
  Record(run_id, /*succeeded=*/true, std::move(worktree));
  MarkFinal();
}

// The signal is noted first, because Record passes on the metrics as they stand.
void Ledger::RecordProviderSignal(int64_t run_id, std::string_view signal) {
  NoteMetricFacts(metrics_, run_id, {.ProviderSignal = std::string(signal)});
  Record(run_id, /*succeeded=*/false);
}

void Ledger::MarkFinal() const { MarkFinalMetrics(run_.Ctx, run_.Worker, metrics_); }

modelevals::EvalFacts Ledger::WorktreeEvidence() const {
  // The qualification is needed: inside the class the bare name would find this member function
  // and not the free one.
  return runner::WorktreeEvidence(CleanupContext(run_.Ctx), checkout_.Path(), checkout_.CheckBase());
}

void Ledger::Record(int64_t run_id, bool succeeded, std::optional<modelevals::EvalFacts> worktree) {
  RecordMetrics(run_.Ctx, run_.Worker, metrics_,
                {.RunID = run_id,
                 .Succeeded = succeeded,
                 .WorktreePath = checkout_.Path(),
                 .Base = checkout_.CheckBase(),
                 .Gathered = std::move(worktree)});
}

}  // namespace qv::runner::coding
