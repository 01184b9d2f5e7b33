/*
 * Changes which memories are active: merges duplicates into one, invalidates single memories and
 * archives unused ones by age. The periodic sweep archives first and lints afterwards, so the new
 * reports no longer mention what was just archived. Merging and invalidating leave the stored lint
 * report as it is; PruneLintFindings removes the findings that name such memories.
 */
#include "knowledge/upkeep/sweeps.h"

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "knowledge/memory/provenance.h"
#include "knowledge/upkeep/lint.h"
#include "platform/logging/logger.h"
#include "platform/settings/store.h"

namespace qv::upkeep {

Result<int64_t> MergeMemories(const Context& ctx, db::Pool& pool, int64_t repo_id,
                              std::span<const int64_t> ids) {
  if (ids.size() < 2) return memory::Invalidf("merge needs at least two memory ids");
  const std::vector<int64_t> listed(ids.begin(), ids.end());
  // The query returns a row once however often its id is listed, so the row count is compared with
  // the distinct ids: {3, 3, 5} expects two rows.
  const std::set<int64_t> distinct(ids.begin(), ids.end());
  db::Tx tx = TRY(pool.Begin(ctx));
  // The order picks the keeper: most helpful votes, then most recalls, then the oldest, then the
  // lowest id. The locks hold the rows unchanged until the commit.
  const auto rows = TRY((tx.Query<std::tuple<int64_t, std::string>>(
      ctx,
      "SELECT id, memory_type FROM repo_memories WHERE repo_id = $1 AND id = ANY($2) "
      "AND superseded_by IS NULL AND archived_at IS NULL AND invalidated_at IS NULL "
      "ORDER BY helpful_count DESC, recall_count DESC, created_at ASC, id ASC FOR UPDATE",
      repo_id, listed)));
  // An id that is unknown, belongs to another repository or is no longer active makes the counts
  // differ, and the whole merge is refused.
  if (rows.size() != distinct.size()) return Error(kErrNotAllActive);
  std::set<std::string> kinds;
  for (const auto& row : rows) kinds.insert(std::get<1>(row));
  if (kinds.size() > 1) return memory::Invalidf("only memories of one kind can be merged");

  const int64_t keeper = std::get<0>(rows.front());
  std::vector<int64_t> others;
  for (size_t i = 1; i < rows.size(); ++i) others.push_back(std::get<0>(rows[i]));
  // The keeper takes over the others' votes and recalls: 5 helpful votes plus 2 and 1 from the
  // others become 8.
  TRY(tx.Exec(
      ctx,
      "UPDATE repo_memories k SET helpful_count = k.helpful_count + s.helpful, "
      "not_helpful_count = k.not_helpful_count + s.not_helpful, recall_count = k.recall_count + s.recall "
      "FROM (SELECT COALESCE(SUM(helpful_count), 0) AS helpful, "
      "COALESCE(SUM(not_helpful_count), 0) AS not_helpful, COALESCE(SUM(recall_count), 0) AS recall "
      "FROM repo_memories WHERE id = ANY($2)) s WHERE k.id = $1",
      keeper, others));
  // The merged rows stay in the table, pointing at the keeper, with their flags cleared.
  TRY(tx.Exec(ctx,
              "UPDATE repo_memories SET archived_at = NOW(), "
              "metadata = COALESCE(metadata, '{}'::jsonb) || jsonb_build_object('merged_into', $1::bigint), "
              "superseded_by = $1, flag = NULL, flag_reason = NULL, flagged_at = NULL "
              "WHERE repo_id = $2 AND id = ANY($3) AND id <> $1",
              keeper, repo_id, others));
  TRY(tx.Commit(ctx));
  return keeper;
}

// Answers false for an unknown id, another repository's memory or one already invalidated, whose
// first timestamp is kept.
Result<bool> InvalidateRepoMemory(const Context& ctx, db::Execer& db, int64_t repo_id, int64_t memory_id) {
  const int64_t changed = TRY(db.Exec(ctx,
                                      "UPDATE repo_memories SET invalidated_at = NOW() "
                                      "WHERE id = $1 AND repo_id = $2 AND invalidated_at IS NULL",
                                      memory_id, repo_id));
  return changed == 1;
}

int64_t ArchiveStaleMemories(const Context& ctx, db::Pool& pool) {
  const int64_t days = settings::GetInt(ctx, &pool, "memory_archive_days", 0);
  // Zero is the default, so nothing is archived until the setting is given a positive number of
  // days.
  if (days <= 0) return 0;
  // Takes memories without a helpful vote that were never recalled or drew at least three
  // unhelpful votes. The day count is capped to fit the 32-bit argument, and a failed update
  // answers 0.
  const Result<int64_t> archived = pool.Exec(
      ctx,
      "UPDATE repo_memories SET archived_at = NOW() WHERE archived_at IS NULL AND helpful_count = 0 "
      "AND (recall_count = 0 OR not_helpful_count >= 3) AND created_at < NOW() - make_interval(days => $1)",
      static_cast<int32_t>(std::min<int64_t>(days, INT32_MAX)));
  return archived ? *archived : 0;
}

// Answers the number of archived memories only; the number of linted repositories is dropped.
int64_t MemorySweep(const Context& ctx, db::Pool& pool) {
  const int64_t archived = ArchiveStaleMemories(ctx, pool);
  LintAllRepos(ctx, pool, logging::Default());
  return archived;
}

}  // namespace qv::upkeep
