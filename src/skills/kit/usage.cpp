/*
 * Inserts a ledger row per skill use with no outcome, and later fills in the outcome, tokens and
 * cost of a task's rows that still lack one, so each row is stamped at most once.
 */
#include "skills/kit/usage.h"

#include "backends/vendors/result.h"

namespace qv::skills {

void RecordSkillUses(const Context& ctx, db::Execer* db, int64_t task_id, int64_t run_id,
                     std::string_view vendor, std::string_view model, std::span<const SkillUse> uses) {
  if (db == nullptr) return;
  constexpr std::string_view kInsert = R"(
      INSERT INTO skill_invocations (task_id, run_id, skill_id, skill_name, skill_sha256, source, vendor, model)
      VALUES ($1, NULLIF($2, 0), NULLIF($3, 0), $4, $5, $6, $7, $8))";
  for (const SkillUse& use : uses) {
    // Each row is its own statement, so one that the database refuses does not keep out the rest.
    db->Exec(ctx, kInsert, task_id, run_id, use.ID, use.Name, use.SHA256, use.Source, vendor, model).Ignore();
  }
}

void FinalizeSkillUses(const Context& ctx, db::Execer* db, int64_t task_id, int64_t tokens, double cost_usd) {
  if (db == nullptr) return;
  // Every open row gets the task's full totals, not a share, so summing them over a task's rows
  // counts them repeatedly.
  constexpr std::string_view kStamp = R"(
      UPDATE skill_invocations i
      SET outcome = CASE WHEN t.status IN ('test', 'done') THEN 'success' ELSE t.status END,
          tokens_total = $2, cost_usd = $3
      FROM tasks t
      WHERE t.id = $1 AND i.task_id = t.id AND i.outcome IS NULL
        AND t.status IN ('test', 'done', 'failed', 'cancelled'))";
  db->Exec(ctx.Detached(), kStamp, task_id, tokens, vendors::CostUSD(cost_usd)).Ignore();
}

}  // namespace qv::skills
