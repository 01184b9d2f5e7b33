/*
 * Counts the findings of a review round and stores the round's reviewer calls as one `run_metrics`
 * row with verdicts. LoadReviewRound gives the counts, which a caller puts into
 * `ReviewerRound::Facts` before it calls RecordReviewer. From there the round goes through FactsOf
 * and BuildMetrics to UpsertReviewer, whose id ties the verdicts to the row. So the row has to be
 * written first, and recording a round again lands on the same id.
 */
#include <string>

#include "backends/billing/prices.h"
#include "base/text.h"
#include "modelevals/registry.h"
#include "modelevals/store.h"

namespace qv::modelevals {
namespace {

// One result row of kCount in LoadReviewRound. `read` takes the fields by position, so their order
// has to match the select list, from the round number to the reviewer's model.
struct FindingCounts {
  StoredReviewRound Round;

  static void Columns(auto& self, auto&& read) {
    auto& facts = self.Round.Facts;
    read(facts.Round, facts.Fixed, facts.Declined, facts.Dropped, facts.Filtered, facts.Open, facts.Blocking,
         facts.BlockingFixed, self.Round.ReviewerModel);
  }
};

// Gives a round the shape of an attempt, so that BuildMetrics can measure it. The task type is
// passed in because a round carries none, and `Evidence` stays unset.
AttemptFacts FactsOf(const ReviewerRound& round, const std::string& task_type) {
  return {
      .TaskID = round.TaskID,
      .Vendor = round.Vendor,
      .RequestedModel = round.Model,
      .ReportedModel = round.ReportedModel,
      .Billing = round.Billing,
      .TaskType = task_type,
      .WorkKind = "code_review",
      .RunStatus = round.Failed ? "failed" : "success",
      .AgentFailed = round.Failed,
      .StartedAt = round.StartedAt,
      .FinishedAt = round.FinishedAt,
      .WallMS = round.WallMS,
      .Turns = round.Turns,
      .Usage = round.Usage,
      .RawCostUSD = round.CostUSD,
      .Backfilled = round.Backfilled,
  };
}

// The conflict target repeats `role = 'reviewer'` because PostgreSQL has to match it to a partial
// unique index. On a conflict task_type, work_kind and backfilled keep the values of the first
// insert, and RETURNING gives the id of the existing row.
Result<int64_t> UpsertReviewer(const Context& ctx, db::Execer& db, int64_t round, const MetricRow& row) {
  constexpr std::string_view kUpsert = R"(
      INSERT INTO run_metrics (
        role, task_id, review_round, vendor, requested_model, resolved_model, model_source, billing,
        task_type, work_kind, outcome, failure_class, started_at, finished_at, wall_ms, turns, tokens_in,
        tokens_out, cache_read, cache_write, charged_cost_usd, notional_cost_usd, collector_version,
        backfilled)
      VALUES ('reviewer', $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18,
              $19, $20, $21, $22, $23)
      ON CONFLICT (task_id, review_round) WHERE role = 'reviewer' DO UPDATE SET
        vendor = EXCLUDED.vendor, requested_model = EXCLUDED.requested_model,
        resolved_model = EXCLUDED.resolved_model, model_source = EXCLUDED.model_source,
        billing = EXCLUDED.billing, outcome = EXCLUDED.outcome, failure_class = EXCLUDED.failure_class,
        started_at = EXCLUDED.started_at, finished_at = EXCLUDED.finished_at, wall_ms = EXCLUDED.wall_ms,
        turns = EXCLUDED.turns, tokens_in = EXCLUDED.tokens_in, tokens_out = EXCLUDED.tokens_out,
        cache_read = EXCLUDED.cache_read, cache_write = EXCLUDED.cache_write,
        charged_cost_usd = EXCLUDED.charged_cost_usd, notional_cost_usd = EXCLUDED.notional_cost_usd,
        collector_version = EXCLUDED.collector_version, updated_at = NOW()
      RETURNING id)";
  return db.QueryOne<int64_t>(
      ctx, kUpsert, row.TaskID, round, row.Vendor, row.RequestedModel, row.ResolvedModel, row.ModelSource,
      NilIfEmpty(row.Billing), row.TaskType, row.WorkKind, row.Outcome, NilIfEmpty(row.FailureClass),
      row.StartedAt, row.FinishedAt, row.WallMS, row.Turns, row.Usage.InputTokens, row.Usage.OutputTokens,
      row.Usage.CacheReadTokens, row.Usage.CacheCreationTokens, row.ChargedCostUSD, row.NotionalCostUSD,
      row.CollectorVersion, row.Backfilled);
}

}  // namespace

// An aggregate without GROUP BY yields one row even when nothing matches, so a round without
// findings gives zeros and an empty model. A finding without an action counts as open: a fixed
// blocking one, a declined minor one and a minor one without action give 1 each for Fixed,
// Declined, Open, Blocking and BlockingFixed.
Result<StoredReviewRound> Store::LoadReviewRound(const Context& ctx, int64_t task_id, int64_t round) const {
  constexpr std::string_view kCount = R"(
      SELECT $2::int,
             count(*) FILTER (WHERE action = 'fixed'),
             count(*) FILTER (WHERE action = 'declined'),
             count(*) FILTER (WHERE action = 'dropped'),
             count(*) FILTER (WHERE action = 'filtered'),
             count(*) FILTER (WHERE action IS NULL),
             count(*) FILTER (WHERE severity = 'blocking'),
             count(*) FILTER (WHERE severity = 'blocking' AND action = 'fixed'),
             COALESCE(max(reviewer_model), '')
      FROM review_findings WHERE task_id = $1 AND round = $2)";
  return TRY(Pool->QueryOne<FindingCounts>(ctx, kCount, task_id, round)).Round;
}

Result<int64_t> Store::RecordReviewer(const Context& ctx, const ReviewerRound& round) const {
  if (Pool == nullptr || round.TaskID == 0 || round.Vendor.empty()) return 0;
  const TaskForKind task = TRY(LoadTaskForKind(ctx, round.TaskID));
  const MetricRow row = BuildMetrics(FactsOf(round, task.TaskType), billing::ReadPrices(ctx, Pool));
  const int64_t id = TRY(UpsertReviewer(ctx, *Pool, round.Round, row));
  // The evaluation gets just the finding counts, so a failed round has verdicts too.
  TRY(UpsertEvals(ctx, id, ReviewerEvals(round.Facts)));
  return id;
}

}  // namespace qv::modelevals
