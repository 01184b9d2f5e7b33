/*
 * Drives the gate against a real database, together with the code that ends, reclaims and wakes
 * tasks and renews their locks. Most tests insert tasks in one hosted repository, pass them
 * through GateTask, and then look at the decision, the rows in repo_locks and whether a waiting
 * job has become due. Order matters throughout: a task counts as running only once its own gate
 * has admitted it or the test has inserted it so.
 */
#include "runner/admission/task_gate.h"

#include <atomic>

#include <gmock/gmock.h>

#include "platform/queue/claims.h"
#include "platform/queue/job.h"
#include "runner/admission/admission.h"
#include "runner/admission/dependencies.h"
#include "runner/core/leases.h"
#include "runner/core/status.h"
#include "runner/core/waiting.h"
#include "runner/testing.h"
#include "support/matchers.h"

namespace qv::runner {
namespace {

using enum queue::GateVerdict;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class TaskGateTest : public test::RunnerFixture {
 protected:
  // Entries in `more` replace the defaults, so a test can give another status or repository.
  int64_t Task(std::string_view key, const json::Object& more = {}) {
    json::Object columns = {{"task_key", key}, {"repo_id", repo_}, {"status", "queued"}};
    columns.Merge(more);
    return db_.InsertTask(columns);
  }

  // The job is put an hour into the future, so that Due turns true only if something moves it
  // forward. The task refers to its job by the id as text.
  int64_t AddJob(int64_t task, std::string_view status) {
    const int64_t job = db_.Get(R"(
        INSERT INTO pgqueuer (priority, status, entrypoint, execute_after)
        VALUES (0, $1, 'tasks', NOW() + INTERVAL '1 hour') RETURNING id)",
                                status);
    db_.Exec("UPDATE tasks SET queue_job_id = $2 WHERE id = $1", task, std::to_string(job));
    return job;
  }

  bool Due(int64_t job) {
    return db_.Get<bool>("SELECT execute_after <= NOW() FROM pgqueuer WHERE id = $1", job);
  }

  // A negative lease plants a lock that has already expired.
  void Lock(std::string_view key, std::string_view holder, Duration lease = 1min) {
    db_.Exec("INSERT INTO repo_locks (repo_name, task_key, expires_at) VALUES ($1, $2, NOW() + $3)", key,
             holder, lease);
  }

  // The condition is spliced into the SQL as it stands, and the result is sorted as text, so
  // expectations list the locks alphabetically.
  std::vector<std::string> Locks(std::string_view where = "TRUE") {
    return db_.All<std::string>(
        fmt::format("SELECT repo_name || '=' || task_key FROM repo_locks WHERE {} ORDER BY 1", where));
  }

  std::string Reason(int64_t task) {
    return db_.Get<std::string>("SELECT COALESCE(suspended_reason, '') FROM tasks WHERE id = $1", task);
  }

  queue::GateDecision Gate(int64_t task) { return GateTask(ctx_, runner_, task); }

  // The base fixture's db_ exists before this initializer runs, so each test starts with its own
  // hosted repository "app".
  const int64_t repo_ = db_.InsertRepo({{"name", "app"}, {"provider", "gitea"}});
};

TEST_F(TaskGateTest, DependantWaitsWithOneEventAndIsWokenWhenFree) {
  const int64_t first = Task("A-1", {{"status", "running"}});
  const int64_t retired = Task("A-2", {{"status", "retired"}});
  // The retired dependency counts as satisfied, which is why the expected reason names A-1 alone.
  const int64_t second = Task("A-3", {{"depends_on", json::Array{retired, first}}});
  const int64_t job = AddJob(second, "queued");
  const int64_t unrelated = AddJob(Task("A-4"), "queued");
  // A waiting task whose job id is not a number: the wake must get past it and still reach the
  // others.
  Task("A-5", {{"suspended_reason", "waiting"}, {"queue_job_id", "not-a-number"}});

  // Gated twice on purpose: the repeated wait for the same reason must not add a second event.
  Gate(second);
  const queue::GateDecision decision = Gate(second);
  EXPECT_EQ(decision.Verdict, kDefer);
  EXPECT_EQ(decision.Delay, 60s);
  EXPECT_THAT(Events(second, "task_deferred"),
              ElementsAre(json::Object{{"reason", "waiting for dependencies: A-1 (running)"},
                                       {"retry_in_seconds", 60}}));

  db::Conn listener = test::Must(db_.Pool().Acquire(ctx_));
  // Listening has to start before the status changes, since PostgreSQL delivers notifications only
  // to sessions that already listen.
  ASSERT_OK(listener.Listen(ctx_, "ch_pgqueuer"));
  UpdateTaskStatus(ctx_, runner_, first, kStatusVerifying);
  // Verifying does not satisfy a dependency yet, so the dependant stays asleep until the status
  // reaches test.
  EXPECT_FALSE(Due(job));
  UpdateTaskStatus(ctx_, runner_, first, kStatusTest);
  EXPECT_TRUE(Due(job));
  EXPECT_FALSE(Due(unrelated));
  EXPECT_EQ(
      test::Must(listener.WaitForNotification(ctx_.WithTimeout(60s))).Payload,
      R"({"channel":"ch_pgqueuer","operation":"update","table":"pgqueuer","type":"table_changed_event"})");

  // Admission has set the task running and cleared the reason it showed while waiting.
  EXPECT_EQ(Gate(second).Verdict, kRun);
  EXPECT_EQ(StatusOf(second), "running");
  EXPECT_EQ(Reason(second), "");
}

// The job is held while its gate finds the repository taken; the task that held it ends before the
// consumer writes the deferral, whose delay would then outlast the wake.
TEST_F(TaskGateTest, AWakeThatComesWhileTheWaitingJobIsHeldIsKeptForItsDeferral) {
  const int64_t first = Task("A-1", {{"status", "running"}});
  const int64_t commit = Task("A-2", {{"git_flow", "commit"}});
  const int64_t job = AddJob(commit, "queued");
  db_.Exec("UPDATE pgqueuer SET entrypoint = $1", queue::kEntrypoint);
  const queue::Claims claims(db_.Pool());
  const auto hold = [&] {
    // Makes the job due again, as both the hour from AddJob and an earlier deferral would keep it
    // from being claimed.
    db_.Exec("UPDATE pgqueuer SET execute_after = NOW() - INTERVAL '1 second' WHERE id = $1", job);
    const queue::Claimed claimed =
        test::Must(queue::ReadClaim(test::Must(claims.Claim(ctx_, db_.Pool(), 1, {}))));
    ASSERT_EQ(claimed.Jobs.size(), 1U);
    EXPECT_EQ(Gate(commit).Verdict, kDefer);
  };

  hold();
  ASSERT_OK(claims.Defer(ctx_, job, 15s, /*until_woken=*/true));
  // Nothing ended during the first hold, so the deferral's 15 seconds stand.
  EXPECT_FALSE(Due(job));

  hold();
  // Falls between the gate's verdict and the deferral. The wake finds the job held, and Defer must
  // honour it by leaving the job due at once.
  FailTask(ctx_, runner_, first, "boom");
  ASSERT_OK(claims.Defer(ctx_, job, 15s, /*until_woken=*/true));
  EXPECT_TRUE(Due(job));
  EXPECT_EQ(Gate(commit).Verdict, kRun);
}

TEST_F(TaskGateTest, HopelessDependenciesAreReportedAndTheTaskStarts) {
  const int64_t failed = Task("A-1", {{"status", "failed"}});
  const int64_t loop = Task("A-2");
  // One dependency of each sort: 9999 has no row, A-1 has failed and A-2 is merely queued. The
  // expected line leaves A-2 out, since pending ones are not reported beside obstacles.
  const int64_t task = Task("A-3", {{"depends_on", json::Array{9999, failed, loop}}});
  EXPECT_EQ(Gate(task).Verdict, kRun);
  EXPECT_EQ(
      Events(task, "log_line").at(0)["line"],
      "[dependencies] blocked on dependencies — did not succeed: A-1 (failed); no longer exist: #9999 — "
      "starting anyway");

  // Closes the loop A-2 to A-3 to A-2. A-3 is running by now and so pending for A-2, which is what
  // leads to the cycle check; A-3's own failed and missing dependencies do not count against A-2.
  db_.Exec("UPDATE tasks SET depends_on = ARRAY[$2::int] WHERE id = $1", loop, task);
  EXPECT_THAT(CheckDependencies(ctx_, runner_, loop).Reason, HasSubstr("dependency cycle"));
}

TEST_F(TaskGateTest, ExclusiveTaskWaitsThenHoldsTheRepositoryUntilReleased) {
  const int64_t branch = Task("A-1");
  const int64_t commit = Task("A-2", {{"git_flow", "commit"}});
  const int64_t job = AddJob(commit, "queued");
  EXPECT_EQ(Gate(branch).Verdict, kRun);
  // A branch task on a hosted provider runs without locking the repository, so the commit task is
  // held back by the running peer and not by a lock.
  EXPECT_THAT(Locks(), IsEmpty());
  EXPECT_EQ(Gate(commit).Delay, 15s);
  EXPECT_THAT(Reason(commit), HasSubstr("1 task(s) still running"));

  FailTask(ctx_, runner_, branch, "boom");
  // The end of the last contender wakes the job well before its hour is over.
  EXPECT_TRUE(Due(job));
  const queue::GateDecision admitted = Gate(commit);
  EXPECT_THAT(Locks(), ElementsAre("app=A-2"));
  const int64_t late = Task("A-3");
  EXPECT_EQ(Gate(late).Verdict, kDefer);
  // The newcomer is an ordinary branch task: it does not need the repository to itself, but the
  // lock holder does.
  EXPECT_EQ(Reason(late), "waiting: A-2 holds this repository exclusively");
  admitted.Release();
  EXPECT_THAT(Locks(), IsEmpty());
}

TEST_F(TaskGateTest, OnlyOneOfManyExclusiveTasksIsAdmitted) {
  std::atomic<int> admitted = 0;
  std::vector<int64_t> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(Task(fmt::format("A-{}", i), {{"git_flow", "commit"}}));
  ThreadGroup gates;
  // Every gate runs on its own thread, and adding the comparison counts 1 for an admitted task and
  // 0 for a deferred one. Were deciding and claiming not one step, several could see the
  // repository free.
  for (const int64_t task : tasks) gates.Spawn([&, task] { admitted += Gate(task).Verdict == kRun; });
  gates.Join();
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(db_.Count("tasks WHERE status = 'running'"), 1);
}

TEST_F(TaskGateTest, ContinuationSkipsTheLineUnlessItNeedsTheRepository) {
  const int64_t holder = Task("A-1", {{"git_flow", "commit"}});
  Gate(holder);
  // Its dependency is still running and holds the repository, yet a continuation with a branch
  // flow passes both.
  const int64_t parallel = Task("A-2", {{"is_continuation", true}, {"depends_on", json::Array{holder}}});
  EXPECT_EQ(Gate(parallel).Verdict, kRun);
  EXPECT_EQ(StatusOf(parallel), "running");
  const int64_t exclusive =
      Task("A-3", {{"is_continuation", true}, {"git_flow", "commit"}, {"depends_on", json::Array{holder}}});
  // The delay tells which step deferred it: 15 seconds is admission's retry, while a wait for
  // dependencies would give 60.
  EXPECT_EQ(Gate(exclusive).Delay, 15s);
}

TEST_F(TaskGateTest, CancelledTaskIsNeverStarted) {
  const int64_t task = Task("A-1", {{"status", "cancelled"}, {"suspended_reason", "kept"}});
  EXPECT_EQ(Gate(task).Verdict, kBlock);
  // Calls Admit directly, as if the task had been cancelled after the gate read it. The status,
  // the earlier reason and the locks must all stay untouched.
  const AdmissionResult late = Admit(
      ctx_, runner_,
      {.TaskID = task, .Task = {.TaskKey = "A-1", .GitFlow = "commit"}, .RepoID = repo_, .RepoName = "app"});
  EXPECT_EQ(late.State, AdmissionResult::Verdict::kCancelled);
  EXPECT_EQ(StatusOf(task), "cancelled");
  EXPECT_EQ(Reason(task), "kept");
  EXPECT_THAT(Locks(), IsEmpty());
}

TEST_F(TaskGateTest, SilentPeerCountsOnlyWhileItsJobBeats) {
  // Its own row has not changed for a very long time, so only the heartbeat of its picked job can
  // still make it count as live.
  const int64_t silent = Task("A-1", {{"status", "running"}, {"updated_at", "2020-01-01T00:00:00Z"}});
  const int64_t job = AddJob(silent, "picked");
  const int64_t commit = Task("A-2", {{"git_flow", "commit"}});
  EXPECT_EQ(Gate(commit).Verdict, kDefer);

  // With the last beat 11 minutes ago the peer no longer counts, although its status still says
  // running. Its expired lock is replaced as well.
  db_.Exec("UPDATE pgqueuer SET heartbeat = NOW() - INTERVAL '11 minutes' WHERE id = $1", job);
  Lock("app", "A-1", -1min);
  EXPECT_EQ(Gate(commit).Verdict, kRun);
  EXPECT_THAT(Locks(), ElementsAre("app=A-2"));
}

TEST_F(TaskGateTest, WorkspacesAreReservedWhereFreeAndNeverWaitedFor) {
  // B-1 is live but belongs to another repository, so its lock on "app" is a foreign one: it
  // neither blocks A-1 nor changes hands.
  db_.InsertTask({{"task_key", "B-1"}, {"repo_id", db_.InsertRepo()}, {"status", "running"}});
  Lock("app", "B-1");
  Lock("taken", "B-1");
  // The lease has a minute left, but no task has this key, so the lock may be taken over.
  Lock("stale", "GONE");
  const AdmissionResult result = Admit(ctx_, runner_,
                                       {.TaskID = Task("A-1"),
                                        .Task = {.TaskKey = "A-1", .GitFlow = "commit"},
                                        .RepoID = repo_,
                                        .RepoName = "app",
                                        .WorkspaceKeys = {"taken", "", "free", "stale", "free"}});
  EXPECT_EQ(result.State, AdmissionResult::Verdict::kAdmitted);
  EXPECT_THAT(Locks(), ElementsAre("app=B-1", "free=A-1", "stale=A-1", "taken=B-1"));
  result.Release();
  // Release removes just what this admission claimed; B-1 keeps both of its locks.
  EXPECT_THAT(Locks(), ElementsAre("app=B-1", "taken=B-1"));
}

TEST_F(TaskGateTest, FailedSweepIsPassedOverButFailedClaimStartsNothing) {
  // The trigger fires per statement, PostgreSQL's default, so even a DELETE that matches no row is
  // refused.
  db_.Exec(R"(
      CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE 'refused'; END $$;
      CREATE TRIGGER broken BEFORE DELETE OR INSERT ON repo_locks EXECUTE FUNCTION refuse())");
  const int64_t commit = Task("A-1", {{"git_flow", "commit"}});
  EXPECT_EQ(Gate(commit).Verdict, kDefer);
  EXPECT_EQ(Reason(commit), "waiting: could not claim the repository lock");
  // The task is still queued, because setting it running belongs to the same transaction as the
  // refused claim.
  EXPECT_EQ(StatusOf(commit), "queued");
  // A branch task claims no lock here, so the failed sweep is the only refusal it meets, and that
  // one is merely logged.
  EXPECT_EQ(Gate(Task("A-2")).Verdict, kRun);
  EXPECT_TRUE(log_.Contains("admission: stale lock sweep failed"));
}

TEST_F(TaskGateTest, LocalCheckoutStaysLockedUntilItsJobHasEnded) {
  db_.Exec("UPDATE repos SET provider = 'local'");
  const int64_t first = Task("A-1");
  Gate(first);
  const int64_t neighbour = Task("A-2", {{"depends_on", json::Array{first}}});
  // Not placed in "app", so this task waits for the dependency alone and not for the folder.
  const int64_t elsewhere = db_.InsertTask({{"depends_on", json::Array{first}}});
  Gate(neighbour);
  Gate(elsewhere);
  const int64_t neighbour_job = AddJob(neighbour, "queued");
  const int64_t elsewhere_job = AddJob(elsewhere, "queued");

  UpdateTaskStatus(ctx_, runner_, first, kStatusTest);
  // In a local repository the lock outlasts the status change. The neighbour therefore sleeps on,
  // while the task elsewhere is woken at once.
  EXPECT_THAT(Locks(), ElementsAre("app=A-1"));
  EXPECT_FALSE(Due(neighbour_job));
  EXPECT_TRUE(Due(elsewhere_job));

  // Stands for the end of the job. The context has no time left, and the lock must be removed and
  // the neighbour woken all the same.
  WakeWaiting(ctx_.WithTimeout(0s), runner_, first, /*after_release=*/true);
  EXPECT_THAT(Locks(), IsEmpty());
  EXPECT_TRUE(Due(neighbour_job));
}

TEST_F(TaskGateTest, AnEndingTaskLeavesTheLockOfItsNamesake) {
  const int64_t here = Task("A-1", {{"git_flow", "commit"}});
  // Shares its key with the first task, so a lock can only be told apart by key and repository
  // together.
  const int64_t there = Task("A-1", {{"git_flow", "commit"}, {"repo_id", db_.InsertRepo({{"name", "lib"}})}});
  Gate(here);
  Gate(there);
  UpdateTaskStatus(ctx_, runner_, here, kStatusTest);
  // On a hosted provider the lock goes as soon as the status changes, and only the one on the
  // task's own repository.
  EXPECT_THAT(Locks(), ElementsAre("lib=A-1"));
  ReclaimTask(ctx_, runner_, there);
  EXPECT_THAT(Locks(), IsEmpty());
}

TEST_F(TaskGateTest, ReclaimRequeuesOnlyWhatWasRunning) {
  const int64_t running = Task("A-1", {{"status", "verifying"}});
  const int64_t failed = Task("A-2", {{"status", "failed"}});
  db_.Insert("task_runs", {{"task_id", running}});
  // Neither lock is on the tasks' own repository "app", yet reclaiming clears both, including that
  // of the failed task, whose status and events stay as they were.
  Lock("one", "A-1");
  Lock("two", "A-2");
  ReclaimTask(ctx_, runner_, running);
  ReclaimTask(ctx_, runner_, failed);
  EXPECT_EQ(StatusOf(running), "queued");
  EXPECT_THAT(EventTypes(running), ElementsAre("task_reclaimed"));
  EXPECT_EQ(db_.Count("task_runs WHERE status = 'failed' AND finished_at IS NOT NULL"), 1);
  EXPECT_EQ(StatusOf(failed), "failed");
  EXPECT_THAT(EventTypes(failed), IsEmpty());
  EXPECT_THAT(Locks(), IsEmpty());
}

TEST_F(TaskGateTest, OnlyOwnAndLiveLeasesAreRenewed) {
  const std::vector<int64_t> tasks = {Task("A-1", {{"status", "running"}}), Task("A-2")};
  const int64_t third = Task("A-3");
  Lock("a", "A-1");
  Lock("b", "A-2");
  Lock("c", "A-3");
  // A-2 is in the list but only queued, so its lock keeps its original minute, while that of the
  // running A-1 is renewed for about an hour.
  ExtendTaskLocks(ctx_, runner_, tasks);
  // Claims "b" for A-3 although A-2 holds it: the renewal must leave that lock alone and report
  // it, and still extend "c".
  runner_.ClaimedLocks.Put(third, {"b", "c"});
  ExtendLock(ctx_, runner_, third, "A-3");
  EXPECT_THAT(Locks("expires_at > NOW() + INTERVAL '59 minutes'"), ElementsAre("a=A-1", "c=A-3"));
  EXPECT_TRUE(log_.Contains(R"(still holds it" repo=b)"));
}

// A run renews what its admission claimed: the lock of a local repository, which it reports once it is gone,
// and nothing for a hosted repository's task in its own worktree, which claims no lock and has none to lose.
TEST_F(TaskGateTest, ARunRenewsTheLocksThatItsAdmissionClaimedAndNoOther) {
  const int64_t hosted = Task("A-1");
  const queue::GateDecision in_worktree = Gate(hosted);
  ASSERT_EQ(in_worktree.Verdict, kRun);
  EXPECT_THAT(Locks(), IsEmpty());
  ExtendLock(ctx_, runner_, hosted, "A-1");
  EXPECT_FALSE(log_.Contains("still holds it"));

  const int64_t local =
      db_.InsertTask({{"task_key", "L-1"},
                      {"repo_id", db_.InsertRepo({{"name", "mine"}, {"provider", "local"}})},
                      {"status", "queued"}});
  const queue::GateDecision in_checkout = Gate(local);
  ASSERT_EQ(in_checkout.Verdict, kRun);
  // The lease has run out but the row is still there, so the run gets it back without a warning.
  db_.Exec("UPDATE repo_locks SET expires_at = NOW() WHERE task_key = 'L-1'");
  ExtendLock(ctx_, runner_, local, "L-1");
  EXPECT_THAT(Locks("expires_at > NOW() + INTERVAL '59 minutes'"), ElementsAre("mine=L-1"));
  EXPECT_FALSE(log_.Contains("still holds it"));
  // Now the row itself is gone, which the next renewal must report instead of quietly claiming it
  // anew.
  db_.Exec("DELETE FROM repo_locks");
  ExtendLock(ctx_, runner_, local, "L-1");
  EXPECT_TRUE(log_.Contains(R"(still holds it" repo=mine)"));

  // Its job's release gives the claim up, so that nothing is renewed or reported after it.
  in_checkout.Release();
  // The log already holds the earlier warning, so the whole text is compared to show that nothing
  // was added.
  const std::string before = log_.Text();
  ExtendLock(ctx_, runner_, local, "L-1");
  EXPECT_EQ(log_.Text(), before);
}

}  // namespace
}  // namespace qv::runner
