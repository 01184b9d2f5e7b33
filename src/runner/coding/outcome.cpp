/*
 * Carries out what follows when a coding run ends in success, in failure or in a crash. Each of
 * the three entry points first tries to write the task's terminal status, and goes on to
 * statistics, notices, memory or post-task actions only if that was written. What follows a
 * success or a failure runs under a detached context, so that stopping the run no longer
 * interrupts it. The helpers above them each handle one such consequence and return nothing, so
 * none of them can change the outcome.
 */
#include "runner/coding/outcome.h"

#include <utility>

#include <fmt/format.h>

#include "backends/vendors/result.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "platform/db/db.h"
#include "runner/coding/delivery.h"
#include "runner/coding/topic.h"
#include "runner/core/outage.h"
#include "runner/core/status.h"
#include "runner/post/post_action.h"
#include "runner/post/post_deploy.h"
#include "runner/post/schedule_digest.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::runner::coding {
namespace {

// These two limits shape the notes kept in memory; the third cuts the message of a crash notice.
constexpr size_t kMaxRememberedDescription = 300;
constexpr size_t kMaxRememberedAnswer = 600;
constexpr size_t kMaxCrashNotice = 300;

// What one run adds to the day's row. Fields that a caller leaves out add zero, as for a failure,
// which sets only Failed.
struct DailyStats {
  int Completed = 0;
  int Failed = 0;
  Decimal Cost;
  int64_t DurationMS = 0;
  int64_t Turns = 0;
};

// The first run of a day inserts the row and later ones add to it: with 3 completed and 1 failed,
// a success gives 4 and 1. The cast to bigint makes the sum of turns 64 bits wide, so that LEAST
// can cap it before it overflows. Note the order of the parameters: $6 is the limit of the turns
// and $7 that of the cost.
void BumpDailyStats(const CodingRun& run, const DailyStats& add) {
  const Result<int64_t> bumped =
      run.Worker.Pool.Exec(CleanupContext(run.Ctx), R"(
      INSERT INTO daily_stats AS day (date, completed, failed, cost_usd, total_duration_ms, total_turns)
      VALUES (CURRENT_DATE, $1, $2, $3, $4, $5)
      ON CONFLICT (date) DO UPDATE SET
        completed = day.completed + EXCLUDED.completed,
        failed = day.failed + EXCLUDED.failed,
        cost_usd = LEAST(day.cost_usd + EXCLUDED.cost_usd, $7),
        total_duration_ms = day.total_duration_ms + EXCLUDED.total_duration_ms,
        total_turns = LEAST(day.total_turns::bigint + EXCLUDED.total_turns, $6))",
                           add.Completed, add.Failed, add.Cost, add.DurationMS, add.Turns,
                           vendors::kMaxTurnCount, vendors::kMaxCostUSD);
  if (!bumped) run.Worker.Log.Error("daily_stats update failed", {{"err", bumped.error()}});
}

void NotifySuccess(const Context& ctx, const CodingRun& run, const Success& success) {
  const Attempt& attempt = success.Winner;
  const AgentState& agent = success.Agent;
  // The session id is the first one that is not empty: what the agent's result reported, then the
  // one in the agent's state, then the one made for the attempt.
  notify::TaskSuccess notice{
      .TaskKey = run.Task.TaskKey,
      .GitFlow = run.Task.GitFlow,
      .PRURL = success.PRURL,
      .Attempts = attempt.Number,
      .Turns = attempt.Result.NumTurns,
      .Cost = attempt.Cost,
      .DurationMs = attempt.DurationMS,
      .RepoName = run.Repo.Name,
      .Vendor = agent.Backend->Label(),
      .Model = agent.Model,
      .SessionID = FirstNonEmpty(attempt.Result.SessionID, agent.SessionID, attempt.NewSessionID),
      .AgentVendor = agent.Backend->Vendor(),
      .Review = success.Review ? success.Review->Summary() : ""};
  run.Worker.Notify.TaskSuccess(ctx, WithScheduleDigest(ctx, run.Worker, run.Task.ID, std::move(notice)));
}

MemoryNote ExperienceOf(const TaskRow& task, const Success& success) {
  const Attempt& attempt = success.Winner;
  const std::string answer = vault::Excerpt(attempt.Result.Result, kMaxRememberedAnswer);
  MemoryNote note{.Kind = "experience", .Topic = DeriveTopic(success.ChangedFiles)};
  // A backup's note names the model that finished the task, and leaves out the description, the
  // attempts, the turns and the pull request.
  if (attempt.IsBackup) {
    note.Content = fmt::format("Task {}: {}\nOutcome: completed by backup model {}\nResult: {}", task.TaskKey,
                               task.Title, success.Agent.Model, answer);
    note.Metadata = {{"task_key", task.TaskKey}, {"backup_model", success.Agent.Model}};
    return note;
  }
  note.Content = fmt::format(
      "Task {}: {}\nDescription: {}\nOutcome: completed in {} attempt(s), {} turns, PR: {}\nResult: {}",
      task.TaskKey, task.Title, vault::Excerpt(task.Description, kMaxRememberedDescription), attempt.Number,
      attempt.Result.NumTurns, Or(success.PRURL, "none"), answer);
  note.Metadata = {{"task_key", task.TaskKey},
                   {"attempts", attempt.Number},
                   {"turns", attempt.Result.NumTurns},
                   {"pr_url", success.PRURL},
                   {"reality_score", success.RealityScore}};
  return note;
}

void FeedKnowledge(const CodingRun& run, const Success& success) {
  const int64_t repo_id = run.Repo.ID;
  run.Seam.Memory->Remember(run.Ctx, run.Worker, repo_id, run.Task.ID, ExperienceOf(run.Task, success));
  run.Seam.Archive->ArchiveTranscript(run.Ctx, run.Worker, repo_id, run.Task.ID, run.Task.TaskKey);
  run.Seam.Corpus->CorpusIndex(run.Ctx, run.Worker, repo_id);
  // The digest is woken after the new note has been handed to the memory, and not for a backup's
  // success.
  if (!success.Winner.IsBackup) run.Seam.Memory->WakeDigest(run.Ctx, run.Worker, repo_id, /*force=*/true);
}

void RememberFailure(const Context& ctx, const CodingRun& run, const Failure& failure, bool cancelled) {
  // Without an attempt there is nothing to learn from, for example when the run failed before an
  // agent started.
  if (failure.Attempts == 0) return;
  FailureLesson lesson{.TaskKey = run.Task.TaskKey,
                       .Title = run.Task.Title,
                       .Attempts = failure.Attempts,
                       .ErrorText = std::string(Trim(failure.ErrorContext)),
                       .Topic = DeriveTopic(failure.ChangedFiles),
                       .Cancelled = cancelled};
  // A recognized error adds its class and hint, and its own text replaces the whole error context
  // unless that text is blank.
  if (const auto& finding = failure.Classified) {
    lesson.ErrorClass = finding->Class.Key;
    lesson.Hint = finding->Class.Hint;
    lesson.ErrorText = FirstNonBlank(finding->Text, failure.ErrorContext);
  }
  run.Seam.Memory->RememberFailure(ctx, run.Worker, run.Repo.ID, run.Task.ID, lesson);
}

void NotifyFailure(const Context& ctx, const CodingRun& run, const Failure& failure) {
  const Spending& spent = failure.Spent;
  // A refusal by the budget comes first and is reported even when OperatorNotified is set; the
  // flag only holds back the general failure notice, so the operator is not told twice.
  if (spent.Refusal()) {
    run.Worker.Notify.BudgetExceeded(ctx, {.TaskKey = run.Task.TaskKey,
                                           .RepoName = run.Repo.Name,
                                           .Reason = *spent.Refusal(),
                                           .CumCost = spent.Cost(),
                                           .CumWallMs = spent.WallMS()});
  } else if (!failure.OperatorNotified) {
    run.Worker.Notify.TaskFailed(ctx, {.TaskKey = run.Task.TaskKey,
                                       .RepoName = run.Repo.Name,
                                       .ErrorContext = std::string(failure.ErrorContext),
                                       .Attempts = failure.Attempts,
                                       .Cost = spent.Cost()});
  }
}

void RunPostAction(const Context& ctx, const CodingRun& run, const TaskCheckout& checkout, bool succeeded) {
  RunPostTaskAction(ctx, run.Worker, run.Task.ID, run.Task.TaskKey, succeeded, run.Log, checkout.Source());
}

}  // namespace

// False means that the terminal status was not written. In that case there are no statistics, no
// notice, no memory and no post-task action, and the worktree is not given back here.
bool RecordSuccess(const CodingRun& run, TaskCheckout& checkout, const Success& success) {
  const Attempt& attempt = success.Winner;
  // The work is delivered and its job will not run again, so a shutdown must not lose what follows from it.
  const Context ctx = run.Ctx.Detached();
  // The terminal status gives a local checkout back, so its patches cannot wait.
  if (run.IsLocal()) ExportPatches(ctx, run, checkout, attempt);
  if (!SetTerminalStatus(run, checkout, /*success=*/true)) return false;
  // Put in a lambda so that the worktree can be given back first. Inside, the order matters too:
  // the statistics and the notice come before the knowledge, the deploy and the post-task action.
  const auto follow = [&] {
    // The patches of a hosted repository read its mirror, unless that was done while the work was pushed,
    // and write their own folder, so they are made beside the day's statistics and the notice.
    const auto record = [&] {
      BumpDailyStats(run, {.Completed = 1,
                           .Cost = attempt.Cost,
                           .DurationMS = attempt.DurationMS,
                           .Turns = attempt.Result.NumTurns});
      NotifySuccess(ctx, run, success);
    };
    if (run.IsLocal()) {
      // A local run's patches were made above, before the status was written, so only the records
      // are left to do.
      record();
    } else {
      Beside([&] { ExportPatches(ctx, run, checkout, attempt, success.Patches.get()); }, record);
    }
    FeedKnowledge(run, success);
    RunPostTaskDeploy(ctx, run.Worker, run.Repo.ID, run.Task.ID, run.Log);
    RunPostAction(ctx, run, checkout, /*succeeded=*/true);
  };
  // Optional: an empty function is skipped. It runs once the status is written, ahead of the
  // slower steps, which therefore must not count on the worktree.
  if (success.GiveBackWorktree) success.GiveBackWorktree();
  follow();
  return true;
}

// A stopped run does not even try to write the status, because the first half of the condition
// decides. Neither it nor one whose status was not written counts in the statistics or sends a
// notice.
void RecordFailure(const CodingRun& run, TaskCheckout& checkout, const Failure& failure) {
  if (run.Stopped() || !SetTerminalStatus(run, checkout, /*success=*/false)) {
    // The one thing kept from such a run is a lesson, if the operator cancelled it and the error
    // had been classified. It needs the cleanup context, since the run's own is cancelled by then.
    if (failure.Classified && CancelledByOperator(run.Ctx)) {
      RememberFailure(CleanupContext(run.Ctx), run, failure, /*cancelled=*/true);
    }
    return;
  }
  const Context ctx = run.Ctx.Detached();
  BumpDailyStats(run, {.Failed = 1});
  RememberFailure(ctx, run, failure, /*cancelled=*/false);
  NotifyFailure(ctx, run, failure);
  RunPostAction(ctx, run, checkout, /*succeeded=*/false);
}

// The open rows are closed before the check for a stop, so a stopped run leaves none behind as
// running even though it gets no status, event or notice. The status comes after the rows, and the
// event and the notice only once it is written.
void FailCrash(const CodingRun& run, TaskCheckout& checkout, std::string_view message) {
  run.Log.Print("\nFAILED: {}\n", vault::Redact(message).Text);
  // The outcome is ignored: a failure to close the rows must not keep the task from getting its
  // status.
  OutlastOutage(run.Ctx, run.Worker.Log, run.Task.ID, [&](const Context& once) {
    return FailOpenRuns(once, run.Worker.Pool, run.Task.ID, message);
  }).Ignore();
  if (run.Stopped() || !SetTerminalStatus(run, checkout, /*success=*/false)) return;
  run.Emit("error", {{"error", vault::Redact(message).Text}});
  run.Worker.Notify.Text(run.Ctx, fmt::format("❌ *{}* crashed\n```\n{}\n```", run.Task.TaskKey,
                                              vault::Excerpt(message, kMaxCrashNotice)));
}

}  // namespace qv::runner::coding
