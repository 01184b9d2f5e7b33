/*
 * Decides whether a task may start in its repository, and if so marks it running and claims its
 * lock rows, all in one transaction. Run shuts out competing admissions, surveys the active peers
 * and the lock's holder, asks DecideAdmission, publishes the start, claims and commits. Failures
 * and refusals both travel as errors, which Admit turns into a wait with the error's text as its
 * reason. Paths that return early have committed nothing. The releaser handed back on success
 * shares runner.ClaimedLocks with later runs of the same task.
 */
#include "runner/admission/admission.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/collections.h"
#include "platform/settings/store.h"
#include "runner/core/leases.h"
#include "runner/core/status.h"
#include "runner/core/task_sql.h"

namespace qv::runner {
namespace {

using Keys = std::vector<std::string>;

// Each error in this file is a reason to wait, in the words that the task shows.
constexpr ErrorKind kErrEvaluate{"waiting: could not evaluate repository admission"};
constexpr ErrorKind kErrPublish{"waiting: could not publish repository admission"};
constexpr ErrorKind kErrClaim{"waiting: could not claim the repository lock"};

// In the one order in which every admission locks them, so that no two can deadlock.
Keys LockClaims(const AdmissionRequest& request, bool with_repo) {
  // Empty keys are dropped and repeats merged: workspaces "b", "" and "a" with repository "a" give
  // "a", "b".
  Keys keys = request.WorkspaceKeys;
  if (with_repo) keys.push_back(request.RepoName);
  std::erase(keys, "");
  return SortedUnique(std::move(keys));
}

// Peers are the repository's other tasks that are running or verifying. Status alone is not
// enough: the row must have changed within 600 seconds or its job must still be beating, so that a
// task whose worker died does not block the repository for good. The left join keeps tasks that
// have no skill.
Result<std::vector<Peer>> ScanPeers(const Context& ctx, db::Execer& db, const AdmissionRequest& request) {
  static const std::string kScan = fmt::format(R"(
      SELECT {} FROM tasks t LEFT JOIN skills s ON s.id = t.skill_id
      WHERE t.repo_id = $1 AND t.id <> $2 AND t.status IN ('running', 'verifying')
        AND (t.updated_at > NOW() - INTERVAL '600 seconds' OR {})
      ORDER BY t.id)",
                                               sql::kPeerColumns, sql::JobIsBeating());
  return db.Query<Peer>(ctx, kScan, request.RepoID, request.TaskID);
}

// Under a savepoint, because a failed statement would otherwise end the whole admission.
Status SweepStaleLocks(const Context& ctx, db::Tx& tx, const Keys& keys) {
  // A row goes when its lease has expired, even if its task is still active, or when no active
  // task has its key, which includes a key that no task has any more.
  static const std::string kSweep = fmt::format(R"(
      DELETE FROM repo_locks held
      WHERE held.repo_name = ANY($1) AND (held.expires_at < NOW() OR NOT EXISTS (
        SELECT 1 FROM tasks t
        WHERE t.task_key = held.task_key AND (t.status IN ('running', 'verifying') OR {}))))",
                                                sql::JobIsBeating());
  db::Tx sweep = TRY(tx.Begin(ctx));
  TRY(sweep.Exec(ctx, kSweep, keys));
  return sweep.Commit(ctx);
}

// Keys repeat across repositories, so a holder is foreign only when this repository has no task of its key.
Result<std::optional<LockHolder>> ReadOtherHolder(const Context& ctx, db::Execer& db,
                                                  const AdmissionRequest& request) {
  // bool_and over no rows is NULL, which COALESCE turns into "not foreign". The task's own row is
  // left out, so a lock kept from an earlier run does not count as another's.
  return db.QueryOptional<LockHolder>(ctx, R"(
      SELECT held.task_key,
             COALESCE((SELECT bool_and(t.repo_id <> $2) FROM tasks t WHERE t.task_key = held.task_key), FALSE)
      FROM repo_locks held WHERE held.repo_name = $1 AND held.task_key <> $3)",
                                      request.RepoName, request.RepoID, request.Task.TaskKey);
}

// Whether the task has the lock now.
Result<bool> ClaimLock(const Context& ctx, db::Execer& db, std::string_view key, std::string_view task_key) {
  // One row is affected when the key was free or already belonged to this task, whose lease is
  // then renewed. If another task has it, the WHERE skips the update and the count is 0, without
  // an error.
  const int64_t claimed = TRY(db.Exec(ctx, R"(
      INSERT INTO repo_locks (repo_name, task_key, acquired_at, expires_at) VALUES ($1, $2, NOW(), NOW() + $3)
      ON CONFLICT (repo_name) DO UPDATE SET acquired_at = EXCLUDED.acquired_at, expires_at = EXCLUDED.expires_at
      WHERE repo_locks.task_key = EXCLUDED.task_key)",
                                      key, task_key, kLease));
  return claimed > 0;
}

// Serves one admission and holds only references to its arguments, so it must not outlive the call
// to Admit.
class Admitter {
 public:
  Admitter(const Context& ctx, const Runner& runner, const AdmissionRequest& request)
      : ctx_(ctx),
        runner_(runner),
        request_(request),
        log_(runner.Log.With({{"repo", request.RepoName}, {"task", request.Task.TaskKey}})) {}

  Result<AdmissionResult> Run() const {
    // Read through the pool before the transaction begins, so no second connection is needed while
    // the admission holds its locks.
    const bool vendor_parallel = settings::GetBool(ctx_, &runner_.Pool, "local_repo_parallel_vendors", true);
    db::Tx tx = TRY(OrWait(runner_.Pool.Begin(ctx_), "admission: could not begin transaction", kErrEvaluate));
    // Must come before the survey: otherwise two tasks could each see an idle repository and both
    // start.
    TRY(ExcludeOtherAdmissions(tx));
    const Admission admission = TRY(Survey(tx, vendor_parallel));
    if (std::optional<std::string> reason = DecideAdmission(admission)) return Error(std::move(*reason));

    const int64_t started = TRY(OrWait(tx.Exec(ctx_, sql::kStart, request_.TaskID),
                                       "admission: could not publish running state", kErrPublish));
    // No row was changed, which is taken as a cancellation and reported as its own verdict, not as
    // a wait.
    if (started == 0)
      return AdmissionResult{.State = AdmissionResult::Verdict::kCancelled,
                             .Reason = "cancelled before admission"};

    // If another task holds the repository's row and admission was still granted, this task runs
    // beside it and does not ask for exclusive use.
    const auto exclusive = admission.Holder ? std::nullopt : admission.Exclusive(request_.Task);
    Keys claims = LockClaims(request_, exclusive.has_value());
    // The name may also be among the workspace keys; claiming it against the present holder would
    // turn the admission into a refusal.
    if (admission.Holder) std::erase(claims, request_.RepoName);
    if (claims.empty()) {
      // Even without locks the commit is needed, since it publishes the running state.
      if (!tx.Commit(ctx_)) return kErrEvaluate;
      return AdmissionResult();
    }
    // A failure here returns before the commit, so the start published above does not stand
    // without its locks.
    Keys held = TRY(Claim(tx, claims));
    if (!tx.Commit(ctx_)) return kErrClaim;
    Report(claims, exclusive);
    // Built only after the commit, so that ClaimedLocks never lists rows that were not committed.
    return AdmissionResult{.Release = Releaser(std::move(held))};
  }

 private:
  // Logs the detailed error and passes on only the fixed reason, which keeps database messages out
  // of what the task shows.
  template <class T>
  Result<T> OrWait(Result<T> result, std::string_view message, const ErrorKind& reason) const {
    if (result) return result;
    log_.Error(message, {{"err", result.error()}});
    return reason;
  }

  Status ExcludeOtherAdmissions(db::Tx& tx) const {
    // The repository's key is always included, even when its row will not be claimed, because the
    // survey's answer holds only while no other admission to it can run.
    for (const std::string& key : LockClaims(request_, /*with_repo=*/true)) {
      // Waits until the lock is free. PostgreSQL releases it when the transaction ends, so there
      // is no unlock to forget on an early return.
      const auto locked =
          tx.Exec(ctx_, "SELECT pg_advisory_xact_lock(hashtext($1))", "quorvantelisk:admit:" + key);
      if (!locked) {
        log_.Error("admission: advisory lock failed", {{"key", key}, {"err", locked.error()}});
        return kErrEvaluate;
      }
    }
    return {};
  }

  Result<Admission> Survey(db::Tx& tx, bool vendor_parallel) const {
    Admission admission{
        .Provider = request_.Provider, .Task = request_.Task, .VendorParallel = vendor_parallel};
    admission.Peers =
        TRY(OrWait(ScanPeers(ctx_, tx, request_), "admission: active peer scan failed", kErrEvaluate));
    // Swept before the holder is read, or an expired row would still count as one. A failure is
    // only logged, and the survey goes on with the rows as they are.
    if (const Status swept = SweepStaleLocks(ctx_, tx, {request_.RepoName}); !swept) {
      log_.Warn("admission: stale lock sweep failed", {{"err", swept.error()}});
    }
    admission.Holder =
        TRY(OrWait(ReadOtherHolder(ctx_, tx, request_), "admission: lock read failed", kErrEvaluate));
    return admission;
  }

  // The keys that the task holds now: a workspace that another task holds is passed over.
  Result<Keys> Claim(db::Tx& tx, const Keys& claims) const {
    // The survey swept the repository's own row in this transaction, under the lock of its key.
    Keys unswept = claims;
    std::erase(unswept, request_.RepoName);
    if (!unswept.empty()) {
      if (const Status swept = SweepStaleLocks(ctx_, tx, unswept); !swept) {
        log_.Warn("admission: workspace lock sweep failed", {{"err", swept.error()}});
      }
    }
    Keys held;
    for (const std::string& key : claims) {
      if (TRY(OrWait(ClaimLock(ctx_, tx, key, request_.Task.TaskKey), "admission: could not claim lock",
                     kErrClaim))) {
        held.push_back(key);
        continue;
      }
      // With claims "repo", "ws1" and "ws2", where another task has "ws1", the result is "repo"
      // and "ws2". Losing "repo" itself fails the whole admission.
      if (key != request_.RepoName) continue;
      // Looked up only to name the holder in the reason; if the read fails, the name is empty.
      const auto holder =
          tx.QueryOne<std::string>(ctx_, "SELECT task_key FROM repo_locks WHERE repo_name = $1", key);
      return Error(HeldExclusivelyBy(holder.value_or("")));
    }
    return held;
  }

  void Report(Keys claims, std::optional<std::string_view> exclusive) const {
    if (exclusive) log_.Info("Acquired exclusive repo lock", {{"reason", *exclusive}});
    std::erase(claims, request_.RepoName);
    if (!claims.empty()) log_.Info("Reserved dependent workspace", {{"keys", claims}});
  }

  // A row that a failure leaves behind is swept by the next admission. A job that a newer one of the same
  // task superseded, and which ends after that one's admission, gives up only the locks that the newer one
  // did not claim again: the rows are the task's, and the newer run holds them now.
  std::function<void()> Releaser(Keys claims) const {
    // The pointer identifies this run: shared pointers compare by address, so a later run that
    // claimed the same keys is still told apart.
    auto own = std::make_shared<const Keys>(std::move(claims));
    runner_.ClaimedLocks.Put(request_.TaskID, own);
    // Called long after Admit has returned, so it copies what it needs from the request and the
    // context. The runner is held by reference and must outlive it.
    return [ctx = ctx_, &runner = runner_, own = std::move(own), task_id = request_.TaskID,
            task_key = request_.Task.TaskKey] {
      Keys released = *own;
      // While the entry is still this run's, it is removed and all keys are released. Otherwise,
      // if this run claimed "a" and "b" and the newer one "b", only "a" is released.
      if (!runner.ClaimedLocks.TakeIf(task_id, [&](const auto& claimed) { return claimed == own; })) {
        if (const auto newer = runner.ClaimedLocks.Find(task_id); newer && *newer) {
          std::erase_if(released, [&](const std::string& key) {
            return std::ranges::find(**newer, key) != (*newer)->end();
          });
        }
      }
      if (released.empty()) return;
      // The task_key condition spares rows that another task took over after this one's lease ran
      // out.
      runner.Pool
          .Exec(CleanupContext(ctx), "DELETE FROM repo_locks WHERE repo_name = ANY($1) AND task_key = $2",
                released, task_key)
          .Ignore();
    };
  }

  const Context& ctx_;
  const Runner& runner_;
  const AdmissionRequest& request_;
  const logging::Logger log_;
};

}  // namespace

// Callers never see an error: whatever went wrong, the verdict is to wait, and the reason says
// why.
AdmissionResult Admit(const Context& ctx, const Runner& runner, const AdmissionRequest& request) {
  Result<AdmissionResult> result = Admitter(ctx, runner, request).Run();
  if (!result) return {.State = AdmissionResult::Verdict::kWait, .Reason = result.error().Message()};
  return std::move(*result);
}

}  // namespace qv::runner
