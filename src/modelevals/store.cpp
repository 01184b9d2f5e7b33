/*
 * Writes the author rows of `run_metrics`, the verdicts in `run_evals` and the work kind of tasks.
 * RecordAuthor is the main path: it loads the stored facts, lays the caller's over them, measures
 * the result, upserts the row and evaluates it under the row's id. Unique keys in the database
 * make a repeated write an update. MarkFinal and StampWorkKind change rows that exist already, so
 * an attempt has to be recorded before MarkFinal can flag it.
 */
#include "modelevals/store.h"

#include <algorithm>
#include <utility>

#include "backends/billing/prices.h"
#include "base/json.h"
#include "base/text.h"
#include "modelevals/registry.h"
#include "modelevals/work_kind.h"

namespace qv::modelevals {
namespace {

// The most that the column holds. Some scores are counts, and one too large would lose every verdict beside
// it.
constexpr double kMaxScore = 9999.9999;

// The names set here are those that the SQL in UpsertEvals reads back out of the JSON, so both
// have to change together.
json::Value EvalColumns(const Eval& eval) {
  json::Object columns{{"key", eval.Key},
                       {"version", eval.Version},
                       {"verdict", eval.Verdict},
                       {"source", eval.Source},
                       {"detail", eval.Detail}};
  // Without a score the key is left out, and `e->>'score'` then yields NULL. A score of 1,000,000
  // is stored as 9999.9999.
  if (eval.Score) columns.Set("score", std::min(*eval.Score, kMaxScore));
  return columns;
}

}  // namespace

Result<MetricRow> Store::RecordAuthor(const Context& ctx, int64_t run_id, AttemptFacts facts) const {
  if (Pool == nullptr || run_id == 0) return MetricRow{};
  // A run that does not exist ends in an error here, unlike a missing vendor, which gives an empty
  // row below.
  AttemptFacts stored = TRY(LoadFacts(ctx, run_id));
  AttemptFacts merged = Overlay(std::move(stored), std::move(facts));
  // Checked after the merge, since the vendor may come from the stored facts or from the caller.
  if (merged.Vendor.empty()) return MetricRow{};

  MetricRow row = BuildMetrics(merged, billing::ReadPrices(ctx, Pool));
  row.ID = TRY(UpsertAuthor(ctx, row));
  // Comes last because it needs the row's id and outcome and moves `merged` away. Without evidence
  // nothing is evaluated, and the verdicts of an earlier recording stay.
  if (merged.Evidence) TRY(UpsertEvals(ctx, row.ID, RunEvals(EvalInput(std::move(merged), row.Outcome))));
  return row;
}

// On a conflict the new values win, even where they are NULL, except for the four counts under
// COALESCE. If a first recording has 10 added lines and a second has none, the 10 stay. The alias
// `m` lets COALESCE refer to the existing row. task_id and is_final are left as they are, the
// latter for MarkFinal to set.
Result<int64_t> Store::UpsertAuthor(const Context& ctx, const MetricRow& row) const {
  if (row.RunID == 0) return Error("modelevals: an author row needs a run id");
  constexpr std::string_view kUpsert = R"(
      INSERT INTO run_metrics AS m (
        role, task_id, run_id, attempt, step_index, vendor, requested_model, resolved_model, model_source,
        billing, task_type, work_kind, outcome, failure_class, started_at, finished_at, wall_ms, turns,
        tokens_in, tokens_out, cache_read, cache_write, charged_cost_usd, notional_cost_usd, files_changed,
        verify_build, verify_test, verify_lint, collector_version, backfilled, lines_added, lines_deleted,
        tool_calls, tool_errors)
      VALUES ('author', $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19,
              $20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, $31, $32, $33)
      ON CONFLICT (run_id) WHERE role = 'author' DO UPDATE SET
        attempt = EXCLUDED.attempt, step_index = EXCLUDED.step_index, vendor = EXCLUDED.vendor,
        requested_model = EXCLUDED.requested_model, resolved_model = EXCLUDED.resolved_model,
        model_source = EXCLUDED.model_source, billing = EXCLUDED.billing, task_type = EXCLUDED.task_type,
        work_kind = EXCLUDED.work_kind, outcome = EXCLUDED.outcome, failure_class = EXCLUDED.failure_class,
        started_at = EXCLUDED.started_at, finished_at = EXCLUDED.finished_at, wall_ms = EXCLUDED.wall_ms,
        turns = EXCLUDED.turns, tokens_in = EXCLUDED.tokens_in, tokens_out = EXCLUDED.tokens_out,
        cache_read = EXCLUDED.cache_read, cache_write = EXCLUDED.cache_write,
        charged_cost_usd = EXCLUDED.charged_cost_usd, notional_cost_usd = EXCLUDED.notional_cost_usd,
        files_changed = EXCLUDED.files_changed, verify_build = EXCLUDED.verify_build,
        verify_test = EXCLUDED.verify_test, verify_lint = EXCLUDED.verify_lint,
        collector_version = EXCLUDED.collector_version, backfilled = EXCLUDED.backfilled,
        lines_added = COALESCE(EXCLUDED.lines_added, m.lines_added),
        lines_deleted = COALESCE(EXCLUDED.lines_deleted, m.lines_deleted),
        tool_calls = COALESCE(EXCLUDED.tool_calls, m.tool_calls),
        tool_errors = COALESCE(EXCLUDED.tool_errors, m.tool_errors),
        updated_at = NOW()
      RETURNING id)";
  // The arguments follow the numbers $1 to $33. An empty work kind goes in as NULL, which is what
  // StampWorkKind looks for when it fills in the attempts.
  return Pool->QueryOne<int64_t>(
      ctx, kUpsert, row.TaskID, row.RunID, row.Attempt, row.StepIndex, row.Vendor, row.RequestedModel,
      row.ResolvedModel, row.ModelSource, NilIfEmpty(row.Billing), row.TaskType, NilIfEmpty(row.WorkKind),
      row.Outcome, NilIfEmpty(row.FailureClass), row.StartedAt, row.FinishedAt, row.WallMS, row.Turns,
      row.Usage.InputTokens, row.Usage.OutputTokens, row.Usage.CacheReadTokens, row.Usage.CacheCreationTokens,
      row.ChargedCostUSD, row.NotionalCostUSD, row.FilesChanged, NilIfEmpty(row.VerifyBuild),
      NilIfEmpty(row.VerifyTest), NilIfEmpty(row.VerifyLint), row.CollectorVersion, row.Backfilled,
      row.LinesAdded, row.LinesDeleted, row.ToolCalls, row.ToolErrors);
}

// DISTINCT ON with the position descending keeps the last of several verdicts with one key and
// version. PostgreSQL would otherwise reject the statement, because ON CONFLICT DO UPDATE may not
// touch a row twice. The outer ORDER BY restores the given order: "a pass", "b", "a fail" become
// "b", "a fail". As it is a single statement, one bad verdict undoes the whole batch.
Status Store::UpsertEvals(const Context& ctx, int64_t metric_id, std::span<const Eval> evals) const {
  if (metric_id == 0 || evals.empty()) return {};
  constexpr std::string_view kUpsert = R"(
      INSERT INTO run_evals (metric_id, eval_key, eval_version, verdict, score, source, detail)
      SELECT $1::bigint, e->>'key', (e->>'version')::smallint, e->>'verdict', (e->>'score')::numeric,
             e->>'source', e->'detail'
      FROM (SELECT DISTINCT ON (e->'key', e->'version') e, position
            FROM jsonb_array_elements($2::jsonb) WITH ORDINALITY AS given (e, position)
            ORDER BY e->'key', e->'version', position DESC) latest
      ORDER BY position
      ON CONFLICT (metric_id, eval_key, eval_version) DO UPDATE SET
        verdict = EXCLUDED.verdict, score = EXCLUDED.score, source = EXCLUDED.source,
        detail = EXCLUDED.detail, updated_at = NOW())";
  TRY(Pool->Exec(ctx, kUpsert, metric_id, Transform(evals, EvalColumns)));
  return {};
}

// The highest run id among the recorded author rows counts as the latest. The last condition skips
// rows whose flag is already right, so their updated_at does not move. For a task without author
// rows max() is NULL, and nothing is updated.
Status Store::MarkFinal(const Context& ctx, int64_t task_id) const {
  if (Pool == nullptr || task_id == 0) return {};
  constexpr std::string_view kMark = R"(
      UPDATE run_metrics m SET is_final = (m.run_id = latest.run_id), updated_at = NOW()
      FROM (SELECT max(run_id) AS run_id FROM run_metrics WHERE task_id = $1 AND role = 'author') latest
      WHERE m.task_id = $1 AND m.role = 'author' AND m.is_final <> (m.run_id = latest.run_id))";
  TRY(Pool->Exec(ctx, kMark, task_id));
  return {};
}

// The columns come in the order of the fields of TaskForKind. A task without a type counts as
// coding, and an empty WorkKind means that none is set.
Result<TaskForKind> Store::LoadTaskForKind(const Context& ctx, int64_t task_id) const {
  constexpr std::string_view kTask = R"(
      SELECT COALESCE(task_type, 'coding'), title, COALESCE(description, ''), COALESCE(work_kind, '')
      FROM tasks WHERE id = $1)";
  return Pool->QueryOne<TaskForKind>(ctx, kTask, task_id);
}

Result<bool> Store::StampWorkKind(const Context& ctx, int64_t task_id, std::string_view kind,
                                  std::string_view source) const {
  if (!IsWorkKind(kind)) return Errorf("modelevals: {} is not a work kind", Quoted(kind));
  constexpr std::string_view kStampTask = R"(
      UPDATE tasks SET work_kind = $2, work_kind_source = $3 WHERE id = $1 AND work_kind IS NULL)";
  constexpr std::string_view kStampAttempts = R"(
      UPDATE run_metrics SET work_kind = $2, updated_at = NOW()
      WHERE task_id = $1 AND role = 'author' AND work_kind IS NULL)";
  // The test for NULL sits inside the UPDATE, so of two concurrent callers one gets the row and
  // the other sees a count of 0. The loser returns before it reaches the attempts, which keeps its
  // kind off them. A task id that does not exist gives false as well.
  if (TRY(Pool->Exec(ctx, kStampTask, task_id, kind, source)) != 1) return false;
  TRY(Pool->Exec(ctx, kStampAttempts, task_id, kind));
  return true;
}

}  // namespace qv::modelevals
