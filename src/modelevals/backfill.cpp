/*
 * Writes metrics for runs and review rounds that finished before they were measured.
 * Store::RunBackfill does it once for the last 90 days and records that in a setting, while
 * Store::Backfill does a pass for any start time. A BackfillPass selects what has no row yet,
 * authors first and then reviewers, and commits each run or round by itself. It can therefore be
 * stopped by an error and continued by a later pass, which selects only what is left.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/billing/prices.h"
#include "base/text.h"
#include "modelevals/registry.h"
#include "modelevals/store.h"
#include "platform/settings/store.h"

namespace qv::modelevals {
namespace {

constexpr std::string_view kDoneSetting = "model_metrics_backfill_v1";
constexpr Duration kWindow = std::chrono::days(90);

// Older runs did not record these three, so their task's stand in.
struct PastRun {
  int64_t ID = 0;
  std::string Vendor;
  std::string Model;
  std::string Billing;
};

struct PastRound {
  int64_t TaskID = 0;
  int64_t Round = 0;
  std::string ReviewerModel;  // "<vendor>/<model>"
  // The times of the findings stand in for the start and end of the review.
  std::optional<Time> FirstFinding;
  std::optional<Time> LastFinding;
};

// Puts the values from the query, with their fallbacks, in place of the loaded ones. The query
// accepts "passed" as well as "success", and both have to count as the same result.
AttemptFacts AsBackfilled(AttemptFacts facts, const PastRun& run) {
  facts.Vendor = run.Vendor;
  facts.RequestedModel = run.Model;
  facts.Billing = run.Billing;
  facts.Backfilled = true;
  if (facts.RunStatus == "passed") facts.RunStatus = "success";
  return facts;
}

// A run or a round that has a row is never selected again, so all that belongs to it is written in one
// transaction: a pass that is cut short leaves nothing half done.
class BackfillPass {
 public:
  BackfillPass(db::Execer& db, Time since) : db_(db), since_(since) {}

  BackfillReport Run(const Context& ctx) {
    // Reviewers are only tried when the authors went through. On an error the counts so far stay
    // in the report, next to Err.
    Status status = FillAuthors(ctx);
    if (status) status = FillReviewers(ctx);
    if (!status) report_.Err = status.error();
    return report_;
  }

 private:
  Status FillAuthors(const Context& ctx) {
    // The vendor is the run's, else the task's, else 'anthropic'; NULLIF makes an empty string
    // count as missing. Billing falls back on the task's mode, where a null mode means 'max' and a
    // mode other than 'max' means 'api'.
    constexpr std::string_view kUnmeasured = R"(
        SELECT r.id,
               COALESCE(NULLIF(r.vendor, ''), NULLIF(t.agent_vendor, ''), 'anthropic'),
               COALESCE(NULLIF(r.model, ''), t.claude_model, ''),
               COALESCE(NULLIF(r.billing, ''),
                        CASE WHEN lower(COALESCE(t.claude_mode, 'max')) = 'max' THEN 'max' ELSE 'api' END)
        FROM task_runs r JOIN tasks t ON t.id = r.task_id
        WHERE r.finished_at >= $1 AND r.status IN ('success', 'passed', 'failed', 'cancelled')
          AND COALESCE(t.task_type, 'coding') IN ('coding', 'skill', 'research', 'admin', 'test')
          AND NOT EXISTS (SELECT 1 FROM run_metrics m WHERE m.run_id = r.id AND m.role = 'author')
        ORDER BY r.id)";
    const auto runs = TRY(db_.Query<PastRun>(ctx, kUnmeasured, since_));
    // Read once, so the whole pass is priced from one set.
    const billing::Prices prices = billing::ReadPrices(ctx, &db_);
    for (const PastRun& run : runs) {
      // A cancelled pass stops between two runs; those already committed stay.
      TRY(ctx.Check());
      ++report_.Runs;
      Result<AttemptFacts> facts = Store{&db_}.LoadFacts(ctx, run.ID);
      // Facts that cannot be loaded cost only this run, which is why Runs can exceed AuthorRows.
      if (!facts) continue;
      TRY(FillAuthor(ctx, AsBackfilled(std::move(*facts), run), prices));
      ++report_.AuthorRows;
    }
    return {};
  }

  Status FillAuthor(const Context& ctx, const AttemptFacts& facts, const billing::Prices& prices) {
    const MetricRow row = BuildMetrics(facts, prices);
    const std::vector<Eval> evals = RunEvalKeys({"outcome.first_attempt_pass", "behaviour.scope_violation"},
                                                EvalInput(facts, row.Outcome));
    db::Tx tx = TRY(db_.Begin(ctx));
    const Store store{&tx};
    // The row goes first because its ID is what the evals are stored under. The wrapped error
    // names the run that stopped the pass.
    const int64_t id = TRY(store.UpsertAuthor(ctx, row).Wrap("backfill run {}", facts.RunID));
    TRY(store.UpsertEvals(ctx, id, evals));
    TRY(store.MarkFinal(ctx, facts.TaskID));
    return tx.Commit(ctx);
  }

  Status FillReviewers(const Context& ctx) {
    // The time limit is in HAVING, not WHERE, so a round that began before `since` but has a later
    // finding is taken with all its findings, and min() still gives its true start. Grouping
    // leaves one reviewer per round, the greatest name if there are several.
    constexpr std::string_view kUnmeasured = R"(
        SELECT f.task_id, f.round, max(f.reviewer_model), min(f.created_at), max(f.created_at)
        FROM review_findings f
        WHERE f.task_id IS NOT NULL
          AND NOT EXISTS (SELECT 1 FROM run_metrics m
                          WHERE m.role = 'reviewer' AND m.task_id = f.task_id AND m.review_round = f.round)
        GROUP BY f.task_id, f.round
        HAVING max(f.created_at) >= $1
        ORDER BY f.task_id, f.round)";
    const auto rounds = TRY(db_.Query<PastRound>(ctx, kUnmeasured, since_));
    for (const PastRound& round : rounds) {
      // Cut at the first slash: "pi/z/glm" is vendor "pi" and model "z/glm". A name without a
      // vendor gets no row.
      const auto [vendor, model, has_vendor] = Cut(round.ReviewerModel, "/");
      if (!has_vendor || vendor.empty()) continue;
      TRY(FillReviewer(ctx, round, vendor, model));
      ++report_.ReviewerRows;
    }
    return {};
  }

  Status FillReviewer(const Context& ctx, const PastRound& past, std::string_view vendor,
                      std::string_view model) {
    db::Tx tx = TRY(db_.Begin(ctx));
    const Store store{&tx};
    // Read through the same transaction that writes the reviewer's row.
    const StoredReviewRound stored = TRY(store.LoadReviewRound(ctx, past.TaskID, past.Round));
    const ReviewerRound round{.TaskID = past.TaskID,
                              .Round = past.Round,
                              .Vendor = std::string(vendor),
                              .Model = std::string(model),
                              .StartedAt = past.FirstFinding,
                              .FinishedAt = past.LastFinding,
                              .Facts = stored.Facts,
                              .Backfilled = true};
    TRY(store.RecordReviewer(ctx, round));
    return tx.Commit(ctx);
  }

  db::Execer& db_;
  const Time since_;
  BackfillReport report_;
};

}  // namespace

// Neither reads nor sets the done setting. Pool must not be null here.
BackfillReport Store::Backfill(const Context& ctx, Time since) const {
  return BackfillPass(*Pool, since).Run(ctx);
}

BackfillReport Store::RunBackfill(const Context& ctx, Time now) const {
  if (settings::Get(ctx, Pool, kDoneSetting).Bool()) return {.AlreadyDone = true};
  BackfillReport report = Backfill(ctx, now - kWindow);
  // Left unmarked after an error, so that the next call carries on.
  if (report.Err) return report;
  // When only the marking fails, the rows are written all the same; the next call finds them and
  // tries to mark again.
  if (const Status marked = settings::Set(ctx, Pool, kDoneSetting, true); !marked) {
    report.Err = marked.error();
  }
  return report;
}

}  // namespace qv::modelevals
