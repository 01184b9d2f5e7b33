#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/queue/job.h"

namespace qv::queue {

// For writes that must happen even while the consumer stops.
inline CancelScope CleanupContext(const Context& ctx) { return ctx.Detached().WithTimeout(15s); }

// A job whose task has reached its final status since the job was claimed, or has been held for the
// operator's decision, which enqueues it anew. Its work must not be done again.
struct EndedJob {
  int64_t ID = 0;
  int64_t TaskID = 0;
  bool Failed = false;  // Held, too: a run that stops for a decision has not done its work.
};

// When a claim may be made. The statement reads the pause flag itself and claims only while it plainly reads
// "not paused" (no row, false, 0 or null), or while it still holds what `Paused` has just read as clear.
struct ClaimTerms {
  std::optional<json::Value> FlagReadClear;
  // Claims nothing while jobs other than `Except` are orphans: they go back to the queue first, so that they
  // compete for the free slots by their priority.
  bool YieldToOrphans = true;
  std::span<const int64_t> Except;
};

// One consumer's statements on `pgqueuer`. A write to a claimed job does nothing once the job has been taken
// back or cancelled.
class Claims {
 public:
  explicit Claims(db::Pool& pool) : pool_(pool) {}

  const std::string& ManagerID() const { return manager_id_; }

  // Claims up to `limit` due jobs, most urgent first, unless the operator's pause flag may be set or, as the
  // terms say, orphans are waiting. ReadClaim reads the answer. It may run on any connection to the
  // consumer's database, such as the one that has just delivered a notification.
  Result<db::Rows> Claim(const Context& ctx, db::Execer& db, int64_t limit, const ClaimTerms& terms) const;

  Status Heartbeat(const Context& ctx, std::span<const int64_t> job_ids) const;

  // Deletes the job and logs its final status.
  Status Complete(const Context& ctx, int64_t job_id, std::string_view status,
                  const std::optional<json::Object>& traceback) const;

  // With `until_woken`, a job whose `execute_after` was moved past its claim is due again at once.
  Status Defer(const Context& ctx, int64_t job_id, Duration delay, bool until_woken = false) const;

  // Those among this consumer's jobs.
  Result<std::vector<EndedJob>> Ended(const Context& ctx, std::span<const int64_t> job_ids) const;
  // Takes over the orphans whose task has succeeded, or has been held for the operator's decision, as `Ended`
  // has it. One that reads "failed" may only have been given up for want of a worker.
  Result<std::vector<EndedJob>> AdoptSettledOrphans(const Context& ctx,
                                                    std::span<const int64_t> except) const;

  // Makes the job due again at once. False when this consumer no longer held it.
  Result<bool> HandBack(const Context& ctx, int64_t job_id) const;

  // The id and payload of jobs that this consumer holds: those among `job_ids`, or anybody's whose heartbeat
  // has stopped, which it takes over.
  Result<db::Rows> Held(const Context& ctx, std::span<const int64_t> job_ids) const;
  Result<db::Rows> AdoptOrphans(const Context& ctx, std::span<const int64_t> except) const;

 private:
  db::Pool& pool_;
  const std::string manager_id_ = crypto::NewUuid();
};

// What a claim found. Nothing was claimed unless `FlagClear` and not `OrphansWaiting`.
struct Claimed {
  bool FlagClear = false;
  bool OrphansWaiting = false;
  // How long until the first of the queued jobs that are not yet due falls due; nothing without one.
  std::optional<Duration> NextDueIn;
  std::vector<Job> Jobs;
};

Result<Claimed> ReadClaim(const db::Rows& rows);

Result<std::vector<Job>> ReadJobs(const db::Rows& rows);

}  // namespace qv::queue
