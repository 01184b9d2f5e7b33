/*
 * Runs the SQL by which one consumer takes, keeps and gives up jobs in `pgqueuer`, one atomic
 * statement per step. Claim marks jobs 'picked' under the manager id; heartbeat, completion,
 * deferral and hand-back match on that status and id, and so pass over a job that has been lost.
 * Orphans are adopted by writing a new manager id, after which the same statements work on them.
 * ReadClaim and ReadJobs turn returned rows into values.
 */
#include "platform/queue/claims.h"

#include <tuple>
#include <utility>

namespace qv::queue {
namespace {

// Heartbeats are renewed every 30 s, so about six in a row must fail before a live consumer's job
// counts as orphaned.
constexpr Duration kOrphanAge = 180s;

}  // namespace

// One round trip from a notification to a claimed job: the statement reads the pause flag where the claim is
// made, and looks for orphans, which go back to the queue before anything is claimed.
Result<db::Rows> Claims::Claim(const Context& ctx, db::Execer& db, int64_t limit,
                               const ClaimTerms& terms) const {
  // The left join keeps the flag's row even when nothing was claimed. SKIP LOCKED lets consumers
  // claim side by side without waiting for one another's rows. With $4 null, IS DISTINCT FROM
  // holds for any stored value, so only the plainly clear forms pass. CEIL rounds the wait up, 1.2
  // ms to 2, so that a timer does not fire early.
  return db.QueryRows(ctx, R"(
      WITH flag AS (
        SELECT NOT EXISTS (
                 SELECT FROM worker_state WHERE key = 'paused' AND value NOT IN ('false', '0', 'null')
                   AND value IS DISTINCT FROM $4::jsonb) AS clear,
               $5 AND EXISTS (
                 SELECT FROM pgqueuer WHERE entrypoint = $1 AND status = 'picked'
                   AND heartbeat < NOW() - $7::interval AND id <> ALL($6)) AS orphans,
               (SELECT CEIL(EXTRACT(EPOCH FROM MIN(execute_after) - NOW()) * 1000)::bigint FROM pgqueuer
                 WHERE entrypoint = $1 AND status = 'queued' AND execute_after >= NOW()) AS due_in_ms
      ), due AS (
        SELECT id FROM pgqueuer
        WHERE entrypoint = $1 AND status = 'queued' AND execute_after < NOW()
          AND (SELECT clear AND NOT orphans FROM flag)
        ORDER BY priority, id LIMIT $2 FOR UPDATE SKIP LOCKED
      ), claimed AS (
        UPDATE pgqueuer SET status = 'picked', updated = NOW(), heartbeat = NOW(), queue_manager_id = $3
        WHERE id = ANY(ARRAY(SELECT id FROM due))
        RETURNING id, status, entrypoint, priority, payload
      ), logged AS (
        INSERT INTO pgqueuer_log (job_id, status, entrypoint, priority)
        SELECT id, status, entrypoint, priority FROM claimed
      )
      SELECT flag.clear, flag.orphans, flag.due_in_ms, claimed.id, claimed.payload
      FROM flag LEFT JOIN claimed ON true
      ORDER BY claimed.priority, claimed.id)",
                      kEntrypoint, limit, manager_id_, terms.FlagReadClear, terms.YieldToOrphans,
                      terms.Except, kOrphanAge);
}

// A job that another consumer has adopted no longer carries this manager id, so a late heartbeat
// leaves it alone and still succeeds.
Status Claims::Heartbeat(const Context& ctx, std::span<const int64_t> job_ids) const {
  TRY(pool_.Exec(ctx, R"(
      UPDATE pgqueuer SET heartbeat = NOW()
      WHERE id = ANY($1) AND status = 'picked' AND queue_manager_id = $2)",
                 job_ids, manager_id_));
  return {};
}

Status Claims::Complete(const Context& ctx, int64_t job_id, std::string_view status,
                        const std::optional<json::Object>& traceback) const {
  // Delete and log entry share one statement, so a job no longer held yields no row to log.
  TRY(pool_.Exec(ctx, R"(
      WITH deleted AS (
        DELETE FROM pgqueuer WHERE id = $1 AND status = 'picked' AND queue_manager_id = $2
        RETURNING id, entrypoint, priority
      )
      INSERT INTO pgqueuer_log (job_id, status, entrypoint, priority, traceback)
      SELECT id, $3::pgqueuer_status, entrypoint, priority, $4::jsonb FROM deleted)",
                 job_id, manager_id_, status, traceback));
  return {};
}

// A claimed job was due, so its `execute_after` lies before the claim's `updated` unless a wake moved it.
Status Claims::Defer(const Context& ctx, int64_t job_id, Duration delay, bool until_woken) const {
  // The right-hand sides read the row as it was, so `updated` in the CASE is still the claim's
  // time. Claimed at 12:00:00 and woken at 12:00:05, the job is due now; unwoken, with a delay of
  // 60 s, it waits the full minute.
  TRY(pool_.Exec(ctx, R"(
      UPDATE pgqueuer SET status = 'queued', queue_manager_id = NULL, updated = NOW(), heartbeat = NOW(),
                          execute_after = CASE WHEN $4 AND execute_after > updated THEN NOW() ELSE NOW() + $3 END
      WHERE id = $1 AND status = 'picked' AND queue_manager_id = $2)",
                 job_id, manager_id_, delay, until_woken));
  return {};
}

// A claim sets `updated`, and heartbeats leave it alone.
Result<std::vector<EndedJob>> Claims::Ended(const Context& ctx, std::span<const int64_t> job_ids) const {
  // Comparing with the claim's time leaves out what an earlier job did to the task: one that
  // failed before the claim has not ended.
  return pool_.Query<EndedJob>(ctx, R"(
      SELECT job.id, t.id, t.status IN ('failed', 'pending') FROM pgqueuer job
      JOIN tasks t ON t.queue_job_id = job.id::text
      WHERE job.id = ANY($1) AND job.status = 'picked' AND job.queue_manager_id = $2
        AND (t.status IN ('test', 'done', 'retired', 'failed') AND t.updated_at > job.updated
             OR t.status = 'pending' AND t.suspended_at > job.updated))",
                               job_ids, manager_id_);
}

// AdoptOrphans takes orphans whatever their task's state, so settled ones must be adopted here
// first to be told apart; the fresh heartbeat then hides them from it. `updated` stays, so Ended
// still compares with the original claim.
Result<std::vector<EndedJob>> Claims::AdoptSettledOrphans(const Context& ctx,
                                                          std::span<const int64_t> except) const {
  return pool_.Query<EndedJob>(ctx, R"(
      UPDATE pgqueuer job SET queue_manager_id = $3, heartbeat = NOW() FROM tasks t
      WHERE job.entrypoint = $1 AND job.status = 'picked' AND job.heartbeat < NOW() - $4::interval
        AND job.id <> ALL($2) AND t.queue_job_id = job.id::text
        AND (t.status IN ('test', 'done', 'retired') AND t.updated_at > job.updated
             OR t.status = 'pending' AND t.suspended_at > job.updated)
      RETURNING job.id, t.id, t.status = 'pending')",
                               kEntrypoint, except, manager_id_, kOrphanAge);
}

Result<bool> Claims::HandBack(const Context& ctx, int64_t job_id) const {
  const int64_t returned = TRY(pool_.Exec(ctx, R"(
      UPDATE pgqueuer SET status = 'queued', queue_manager_id = NULL, updated = NOW(), heartbeat = NOW(),
                          execute_after = NOW()
      WHERE id = $1 AND status = 'picked' AND queue_manager_id = $2)",
                                          job_id, manager_id_));
  return returned > 0;
}

Result<db::Rows> Claims::Held(const Context& ctx, std::span<const int64_t> job_ids) const {
  return pool_.QueryRows(
      ctx,
      "SELECT id, payload FROM pgqueuer WHERE id = ANY($1) AND status = 'picked' AND queue_manager_id = $2",
      job_ids, manager_id_);
}

Result<db::Rows> Claims::AdoptOrphans(const Context& ctx, std::span<const int64_t> except) const {
  // The fresh heartbeat also keeps other consumers from adopting the same job while it is renewed.
  return pool_.QueryRows(ctx, R"(
      UPDATE pgqueuer SET queue_manager_id = $3, heartbeat = NOW()
      WHERE entrypoint = $1 AND status = 'picked' AND heartbeat < NOW() - $4::interval
        AND id <> ALL($2)
      RETURNING id, payload)",
                         kEntrypoint, except, manager_id_, kOrphanAge);
}

// The flag columns repeat on every row: two claimed jobs give two rows with equal flags, none
// gives one row whose null id adds no job.
Result<Claimed> ReadClaim(const db::Rows& rows) {
  Claimed claimed;
  for (int row = 0; row < rows.Size(); ++row) {
    auto [clear, orphans, due_in_ms, id, payload] = TRY(
        rows.Read<std::tuple<bool, bool, std::optional<int64_t>, std::optional<int64_t>, db::Bytes>>(row));
    claimed.FlagClear = clear;
    claimed.OrphansWaiting = orphans;
    if (due_in_ms) claimed.NextDueIn = std::chrono::milliseconds(*due_in_ms);
    if (id) claimed.Jobs.push_back({.ID = *id, .Payload = std::move(payload.Data)});
  }
  return claimed;
}

// Expects the id before the payload, as Held and AdoptOrphans select them.
Result<std::vector<Job>> ReadJobs(const db::Rows& rows) {
  std::vector<Job> jobs;
  for (int row = 0; row < rows.Size(); ++row) {
    auto [id, payload] = TRY(rows.Read<std::pair<int64_t, db::Bytes>>(row));
    jobs.push_back({.ID = id, .Payload = std::move(payload.Data)});
  }
  return jobs;
}

}  // namespace qv::queue
