/*
 * Stores a review round's findings as rows of review_findings and later writes the fixer's verdict
 * into them. Persist empties row_ids_ and refills it with the ids InsertFinding returns;
 * RecordVerdict finds its row through that map, so it belongs between the Persist of its own round
 * and the next one. Rejected findings are stored without entering the map. No store failure
 * reaches the caller, so the loop goes on without the row.
 */
#include <optional>
#include <string>
#include <vector>

#include "gates/reviewloop/state.h"
#include "platform/db/db.h"
#include "runner/core/outage.h"

namespace qv::reviewloop {
namespace {

// Copies the view into an owning string. An absent text stays absent and becomes NULL in the row,
// which differs from an empty reply.
std::optional<std::string> Text(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

std::optional<int64_t> Loop::InsertFinding(int64_t round, std::optional<std::string_view> action,
                                           std::optional<std::string_view> reply,
                                           const review::Finding& finding) {
  // The review route shows the loop from these rows, so a write waits out an outage as the run's ending does.
  // A try whose answer was lost may have been stored: the next one then answers the row it stored.
  Result<int64_t> id = runner::OutlastOutage(ctx_, runner_.Log, args_.TaskID, [&](const Context& once) {
    // With a run id, a repeated try finds the earlier row in "stored", inserts nothing and returns
    // that row's id. IS NOT DISTINCT FROM lets a NULL action match a NULL one, which "=" would
    // not. With run id 0, "stored" is empty by its first condition, so each try inserts and run_id
    // becomes NULL.
    return runner_.Pool.QueryOne<int64_t>(once,
                                          R"(WITH stored AS (
             SELECT id FROM review_findings
             WHERE $2 <> 0 AND task_id = $1 AND run_id = $2 AND round = $3 AND finding_id = $4
               AND fingerprint = $5 AND action IS NOT DISTINCT FROM $16
             ORDER BY id LIMIT 1),
           inserted AS (
             INSERT INTO review_findings (task_id, run_id, round, finding_id, fingerprint, path, line, line_end,
                                          severity, title, body, category, evidence, confidence, suggestion,
                                          action, reply, reviewer_model)
             SELECT $1, NULLIF($2, 0), $3, $4, $5, $6, NULLIF($7, 0), NULLIF($8, 0), $9, $10, $11, $12, $13,
                    $14, $15, $16, $17, $18
             WHERE NOT EXISTS (SELECT 1 FROM stored)
             RETURNING id)
           SELECT id FROM inserted UNION ALL SELECT id FROM stored)",
                                          args_.TaskID, args_.RunID, round, finding.ID,
                                          review::Fingerprint(finding), finding.Path, finding.Line,
                                          finding.LineEnd, finding.Severity, finding.Title, finding.Body,
                                          finding.Category, finding.Evidence, finding.Confidence,
                                          finding.Suggestion, Text(action), Text(reply), reviewer_.Label());
  });
  if (!id) {
    runner_.Log.Warn("review: could not persist finding", {{"task", args_.TaskKey}, {"err", id.error()}});
    return std::nullopt;
  }
  return *id;
}

void Loop::Persist(int64_t round, const std::vector<review::Finding>& kept,
                   const std::set<std::string>& dropped) {
  // Ids left from the previous round would let a verdict on a reused finding id change an old row.
  row_ids_.clear();
  for (const review::Finding& finding : kept) {
    const bool was_dropped = dropped.contains(finding.ID);
    const std::optional<std::string_view> action =
        was_dropped ? std::optional<std::string_view>("dropped") : std::nullopt;
    // A finding that could not be stored gets no entry, and RecordVerdict then skips it.
    if (std::optional<int64_t> id = InsertFinding(round, action, std::nullopt, finding))
      row_ids_[finding.ID] = *id;
  }
}

void Loop::PersistFiltered(int64_t round, const std::vector<review::Rejected>& filtered) {
  for (const review::Rejected& rejected : filtered) {
    (void)InsertFinding(round, "filtered", rejected.Reason, rejected.Finding);
  }
}

void Loop::RecordVerdict(const review::Verdict& verdict) {
  const auto row = row_ids_.find(verdict.FindingID);
  if (row == row_ids_.end()) return;
  (void)runner::OutlastOutage(ctx_, runner_.Log, args_.TaskID, [&](const Context& once) {
    // The row is addressed by its id and set to fixed values, so a repeated try ends in the same
    // state.
    return runner_.Pool.Exec(once, "UPDATE review_findings SET action = $1, reply = $2 WHERE id = $3",
                             verdict.Action, verdict.Reply, row->second);
  });
}

}  // namespace qv::reviewloop
