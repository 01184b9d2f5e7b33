#include "platform/queue/consumer.h"

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/guarded.h"
#include "base/sync.h"
#include "platform/queue/claims.h"
#include "platform/queue/job.h"
#include "platform/queue/pause.h"
#include "platform/queue/process.h"
#include "support/database.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace qv::queue {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The clock stands still, so whatever happens here happens without the periodic poll.
class ConsumerTest : public ::testing::Test {
 protected:
  ConsumerTest() {
    hooks_.CodingRunner = [this](const Context& ctx, int64_t task, std::string_view mode, auto turns) {
      Note(fmt::format("run {} {} {}", task, mode, turns.value_or(0)));
      return run_(ctx);
    };
    hooks_.ReclaimTask = [this](const Context&, int64_t task) {
      EXPECT_EQ(
          db_.Count("pgqueuer WHERE status = 'queued' AND position($1 IN encode(payload, 'escape')) = 1",
                    PayloadPrefix(task)),
          0)
          << "another consumer could have started the task already";
      Note(fmt::format("reclaim {}", task));
    };
  }

  int64_t AddJob(std::string_view payload, int priority = 0) const {
    return db_.Get(R"(INSERT INTO pgqueuer (priority, status, entrypoint, payload)
                      VALUES ($1, 'queued', $2, $3) RETURNING id)",
                   priority, kEntrypoint, db::Bytes{std::string(payload)});
  }
  int64_t AddJob(int64_t task, int priority = 0) const {
    return AddJob(PayloadPrefix(task) + R"("claudeMode":""})", priority);
  }

  void Start(int64_t concurrency = 2) {
    consumer_.emplace(db_.Pool(), log_.Logger(), Options{.Concurrency = concurrency}, hooks_);
    consumer_->Start(ctx_);
  }

  void Note(std::string call) { calls_.Lock()->push_back(std::move(call)); }
  void AwaitCalls(size_t count) const {
    ASSERT_TRUE(test::Eventually([&] { return calls_.Lock()->size() >= count; })) << log_.Text();
  }
  void AwaitLog(std::string_view text) const {
    ASSERT_TRUE(test::Eventually([&] { return log_.Contains(text); })) << log_.Text();
  }

  // "<job> <status> [<message>]" of every finished job, once the queue is empty.
  std::vector<std::string> Drained() const {
    EXPECT_TRUE(test::Eventually([&] { return db_.Count("pgqueuer") == 0; })) << log_.Text();
    return db_.All<std::string>(R"(
        SELECT concat_ws(' ', job_id, status, traceback->>'exception_message')
        FROM pgqueuer_log WHERE status <> 'picked' ORDER BY job_id)");
  }

  void EndTask(int64_t task, int64_t job, std::string_view status) const {
    db_.Exec("UPDATE tasks SET status = $3, queue_job_id = $2, updated_at = NOW() WHERE id = $1", task,
             std::to_string(job), status);
  }

  // Those of the database's sessions other than the one asking whose last statement is like `query`.
  int64_t Sessions(std::string_view query) const {
    return db_.Count(
        "pg_stat_activity WHERE datname = current_database() AND query LIKE $1 AND pid <> pg_backend_pid()",
        std::string(query));
  }

  // Until the consumer's sessions have been idle for half a second, the polls of its start done, and it
  // listens: what comes next is for the listener to claim.
  void AwaitListenerAlone() const {
    ASSERT_TRUE(test::Eventually([&] {
      return Sessions("LISTEN%") == 1 &&
             db_.Count(R"(pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()
                            AND backend_type = 'client backend' AND query NOT LIKE 'LISTEN%'
                            AND (state <> 'idle' OR state_change > NOW() - INTERVAL '0.5 s'))") == 0;
    })) << log_.Text();
  }

  // Holds back every claim until it commits.
  db::Conn LockTheLog() const {
    db::Conn blocker = test::Must(db::Conn::Connect(ctx_, db_.Pool().Config()));
    EXPECT_OK(blocker.Exec(ctx_, "BEGIN; LOCK TABLE pgqueuer_log IN EXCLUSIVE MODE"));
    return blocker;
  }

  // Until the claim of a new job waits for the log, which the connection returned holds. It is the
  // listener's, which the job's notification wakes, unless the poll that the listener asked for once it
  // listened was still to come and took the job first, as a loaded machine may delay it past the half second
  // that AwaitListenerAlone waits.
  db::Conn StallTheNextClaim() const {
    AwaitListenerAlone();
    db::Conn blocker = LockTheLog();
    AddJob(task_);
    EXPECT_TRUE(test::Eventually([&] {
      return db_.Count(R"(pg_stat_activity WHERE datname = current_database() AND query LIKE '%WITH flag AS%'
                            AND wait_event_type = 'Lock')") == 1;
    })) << log_.Text();
    return blocker;
  }

  // Nothing of it ran, and it is due at once for any consumer.
  void ExpectTheJobBackUntouched() const {
    EXPECT_TRUE(calls_.Lock()->empty()) << log_.Text();
    EXPECT_EQ(
        db_.Count("pgqueuer WHERE status = 'queued' AND queue_manager_id IS NULL AND execute_after <= NOW()"),
        1);
  }

  static bool RunUntilCancelled(const Context& ctx) {
    AwaitDone(ctx);
    return false;
  }

  test::LogCapture log_;
  test::Database db_;
  test::FakeClock clock_;
  const Context ctx_ = Context::Background(clock_);
  const int64_t repo_ = db_.InsertRepo();
  const int64_t task_ = db_.InsertTask({{"repo_id", repo_}});
  Guarded<std::vector<std::string>> calls_;
  std::function<bool(const Context&)> run_ = [](const Context&) { return true; };
  Event proceed_;
  Hooks hooks_;
  std::optional<Consumer> consumer_;
};

TEST_F(ConsumerTest, ClaimsDueJobsByPriorityThenIdAndWakesOnInsert) {
  hooks_.LightRunner = [this](const Context&, int64_t task, std::string_view type, auto, auto) {
    Note(fmt::format("light {} {}", task, type));
    return true;
  };
  AddJob(task_, 5);
  AddJob(db_.InsertTask({{"repo_id", repo_}, {"task_type", "research"}}), 1);
  AddJob(db_.InsertTask(), 1);
  AddJob(task_);
  db_.Exec("UPDATE pgqueuer SET execute_after = NOW() + INTERVAL '1 hour' WHERE id = 4");
  Start(1);
  AwaitCalls(3);
  AddJob(R"({"taskId":1,"claudeMode":"api","maxTurns":7})");
  AwaitCalls(4);
  EXPECT_THAT(calls_.Copy(), ElementsAre("light 2 research", "light 3 coding", "run 1 max 0", "run 1 api 7"));
}

TEST_F(ConsumerTest, FinishesJobsThatCannotRun) {
  hooks_.CodingRunner = nullptr;
  for (std::string_view payload : {"", "\xff{", "{}", R"({"taskId":99999999999})"}) AddJob(payload);
  AddJob(db_.InsertTask({{"status", "cancelled"}}));
  AddJob(task_);
  Start();
  EXPECT_THAT(Drained(), ElementsAre("1 successful", "2 successful", "3 successful",
                                     "4 exception Task 99999999999 execution failed", "5 canceled",
                                     "6 exception Task 1 has no configured runner for type \"coding\""));
}

// A job claimed as the worker stops must not wait out a deferral before another worker may take it.
TEST_F(ConsumerTest, AJobWhoseTaskLookupAStopCutsShortIsHandedBackDueAtOnce) {
  const int64_t job = AddJob(task_);
  db_.Exec("UPDATE pgqueuer SET status = 'picked' WHERE id = $1", job);
  const CancelScope stopping = ctx_.WithCancel();
  stopping.Cancel();
  Executions active(log_.Logger());
  const Execution execution(stopping, {.ID = job, .Payload = PayloadPrefix(task_) + R"("claudeMode":""})"});
  const Outcome outcome = Process(db_.Pool(), log_.Logger(), hooks_, active, execution);
  EXPECT_NE(outcome.Status, Outcome::Kind::kDeferred) << log_.Text();
  EXPECT_TRUE(calls_.Lock()->empty());
}

TEST_F(ConsumerTest, TheGateBlocksAndDefersAndSoCanARun) {
  run_ = [](const Context&) { return false; };
  hooks_.Gate = [](const Context&, int64_t task) {
    return GateDecision{task == 1   ? GateVerdict::kBlock
                        : task == 2 ? GateVerdict::kDefer
                                    : GateVerdict::kRun};
  };
  hooks_.DeferAfterRun = [](int64_t) { return 90s; };
  hooks_.Finished = [this](const Context&, int64_t task) { Note(fmt::format("finished {}", task)); };
  for (int64_t task : {task_, db_.InsertTask(), db_.InsertTask()}) AddJob(task);
  Start(1);
  AwaitLog("msg=\"Job deferred\" job=3");
  EXPECT_THAT(calls_.Copy(), ElementsAre("run 3 max 0", "finished 3"));
  EXPECT_THAT(db_.All<int64_t>("SELECT extract(epoch FROM execute_after - updated)::int FROM pgqueuer "
                               "WHERE status = 'queued' AND queue_manager_id IS NULL ORDER BY id"),
              ElementsAre(15, 90));
}

// A wake moves a held job's time as it would a queued one's. The gate may have looked before what it waits
// for ended, so its deferral ends at once; a run's own deferral, as for a quota, keeps its time.
TEST_F(ConsumerTest, AWakeWhileTheGateLooksEndsItsDeferral) {
  const auto wake = [this] { db_.Exec("UPDATE pgqueuer SET execute_after = NOW()"); };
  hooks_.Gate = [&](const Context&, int64_t task) {
    Note(fmt::format("gate {}", task));
    wake();
    return calls_.Lock()->size() == 1 ? GateDecision{.Verdict = GateVerdict::kDefer, .Delay = 60s}
                                      : GateDecision{};
  };
  run_ = [&](const Context&) {
    wake();
    return false;
  };
  hooks_.DeferAfterRun = [](int64_t) { return 90s; };
  AddJob(task_);
  Start(1);
  AwaitLog("msg=\"Job deferred by its run\"");
  AwaitLog("msg=\"Job deferred\" job=1 retry_in=1m30s");
  EXPECT_THAT(calls_.Copy(), ElementsAre("gate 1", "gate 1", "run 1 max 0"));
  EXPECT_EQ(db_.Get<int64_t>("SELECT extract(epoch FROM execute_after - updated)::int FROM pgqueuer"), 90);
}

// No notification tells of a job that falls due, and the periodic poll is far off: the consumer's own timer
// serves the deferral.
TEST_F(ConsumerTest, ADeferredJobIsClaimedWhenItFallsDue) {
  hooks_.Gate = [this](const Context&, int64_t task) {
    Note(fmt::format("gate {}", task));
    return calls_.Lock()->size() == 1 ? GateDecision{.Verdict = GateVerdict::kDefer, .Delay = 1s}
                                      : GateDecision{};
  };
  AddJob(task_);
  Start(1);
  AwaitLog("Job deferred");
  // The database's time makes it due, the consumer's clock the time at which it looks.
  ASSERT_TRUE(test::Eventually([&] { return db_.Count("pgqueuer WHERE execute_after < NOW()") == 1; }));
  clock_.Advance(1s);
  EXPECT_THAT(Drained(), ElementsAre("1 successful"));
  EXPECT_THAT(calls_.Copy(), ElementsAre("gate 1", "gate 1", "run 1 max 0"));
}

TEST_F(ConsumerTest, CrashesAreContainedAndStillReleaseTheTask) {
  const auto crashing = [this](std::string name) {
    return [this, name](auto&&...) {
      Note(name);
      throw std::runtime_error(name);
    };
  };
  run_ = [](const Context&) -> bool { throw std::runtime_error("boom"); };
  hooks_.Gate = [&](const Context&, int64_t) { return GateDecision{.Release = crashing("release")}; };
  hooks_.Finished = crashing("finished");
  hooks_.FailTask = [this](const Context&, int64_t, std::string_view message) { Note(std::string(message)); };
  hooks_.AfterJob = crashing("after");
  AddJob(task_);
  Start();
  AwaitLog("After-job work panicked");
  EXPECT_THAT(Drained(), ElementsAre("1 exception panic: boom"));
  EXPECT_THAT(calls_.Copy(), ElementsAre("run 1 max 0", "release", "finished", "panic: boom", "after"));
}

TEST_F(ConsumerTest, OnlyTheNewestJobOfATaskRuns) {
  run_ = RunUntilCancelled;
  AddJob(task_);
  AddJob(task_);
  Start();
  AwaitCalls(1);
  AddJob(task_);
  AwaitCalls(2);
  EXPECT_FALSE(consumer_->CancelTask(2));
  EXPECT_TRUE(consumer_->CancelTask(task_));
  EXPECT_THAT(Drained(), ElementsAre("1 canceled", "2 canceled", "3 canceled"));
  EXPECT_FALSE(log_.Contains("natively\" job=1"));
  EXPECT_TRUE(log_.Contains("is running\" job=2"));
  EXPECT_TRUE(log_.Contains("removing from queue\" job=3"));
}

TEST_F(ConsumerTest, StopHandsRunningJobsBack) {
  run_ = RunUntilCancelled;
  EndTask(task_, AddJob(task_), "failed");  // Before the claim, so by an earlier job.
  Start();
  AwaitCalls(1);
  consumer_->Stop();
  EXPECT_THAT(calls_.Copy(), ElementsAre("run 1 max 0", "reclaim 1"));
  EXPECT_EQ(db_.Count("pgqueuer WHERE status = 'queued' AND execute_after <= NOW()"), 1);
}

// Nothing has run of a job that a claim took as the stop began: it goes back as it is, its task untouched.
TEST_F(ConsumerTest, AClaimThatCommitsAfterTheStopBeganGivesItsJobsBack) {
  db::Conn blocker = LockTheLog();
  AddJob(task_);
  Start();
  ASSERT_TRUE(test::Eventually([&] { return Sessions("%WITH flag AS%") == 1 && Sessions("LISTEN%") == 1; }));
  {
    const std::jthread stopping([&] { consumer_->Stop(); });
    ASSERT_TRUE(test::Eventually([&] { return Sessions("LISTEN%") == 0; })) << "the stop has begun";
    ASSERT_OK(blocker.Exec(ctx_, "COMMIT"));
  }
  ExpectTheJobBackUntouched();
}

// The listener claims on its own connection, and a stop waits for that claim as for the poll loop's.
TEST_F(ConsumerTest, AStopWaitsForTheListenersClaimAndItsJobGoesBack) {
  const CancelScope running = ctx_.WithCancel();
  consumer_.emplace(db_.Pool(), log_.Logger(), Options{}, hooks_);
  consumer_->Start(running);
  db::Conn blocker = StallTheNextClaim();
  running.Cancel();
  Event stopped;
  {
    const std::jthread stopping([&] {
      consumer_->Stop();
      stopped.Set();
    });
    EXPECT_FALSE(stopped.WaitFor(Context::Background(), 200ms)) << "the stop must wait for the claim";
    ASSERT_OK(blocker.Exec(ctx_, "COMMIT"));
  }
  ExpectTheJobBackUntouched();
}

// The connection lost under the listener's claim costs the job nothing: the listener comes back and polls.
TEST_F(ConsumerTest, AJobWhoseClaimLostTheListeningConnectionIsClaimedOnceItIsBack) {
  Start();
  db::Conn blocker = StallTheNextClaim();
  ASSERT_TRUE(test::Eventually([&] {
    return db_.Get<int64_t>(R"(SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity
                               WHERE datname = current_database() AND query LIKE '%WITH flag AS%'
                                 AND wait_event_type = 'Lock')") == 1;
  }));
  AwaitLog("dequeue failed");
  ASSERT_OK(blocker.Exec(ctx_, "COMMIT"));
  EXPECT_THAT(Drained(), ElementsAre("1 successful"));
  EXPECT_THAT(calls_.Copy(), ElementsAre("run 1 max 0"));
}

// However the consumer is woken, it claims no more than its free slots.
TEST_F(ConsumerTest, ANotificationWhileEverySlotIsTakenClaimsNothingButOrphansGoBack) {
  run_ = [this](const Context& ctx) { return proceed_.Wait(ctx).has_value(); };
  AddJob(task_);
  Start(1);
  AwaitCalls(1);
  AwaitListenerAlone();
  const int64_t orphaned = db_.InsertTask({{"repo_id", repo_}});
  db_.Exec(R"(INSERT INTO pgqueuer (priority, status, entrypoint, payload, queue_manager_id, heartbeat)
              VALUES (0, 'queued', $1, $2, NULL, NOW()),
                     (0, 'picked', $1, $3, gen_random_uuid(), NOW() - INTERVAL '1 hour'))",
           kEntrypoint, db::Bytes{PayloadPrefix(db_.InsertTask()) + R"("claudeMode":""})"},
           db::Bytes{PayloadPrefix(orphaned) + R"("claudeMode":""})"});
  AwaitLog("Reclaimed orphaned queue jobs");
  EXPECT_THAT(calls_.Copy(), ElementsAre("run 1 max 0", fmt::format("reclaim {}", orphaned)));
  EXPECT_EQ(db_.Count("pgqueuer WHERE status = 'picked'"), 1);
  proceed_.Set();
  EXPECT_THAT(Drained(), ElementsAre("1 successful", "2 successful", "3 successful"));
}

// Each job is claimed once, however many consumers share the queue.
TEST_F(ConsumerTest, ConsumersSharingTheQueueClaimEachJobOnce) {
  for (int job = 0; job < 40; ++job) AddJob(db_.InsertTask({{"repo_id", repo_}}), job % 3);
  Consumer other(db_.Pool(), log_.Logger(), Options{.Concurrency = 3}, hooks_);
  other.Start(ctx_);
  Start(3);
  AwaitCalls(40);
  EXPECT_THAT(Drained(), ::testing::Each(::testing::EndsWith("successful")));
  EXPECT_EQ(db_.Count("pgqueuer_log WHERE status = 'picked'"), 40);
  EXPECT_EQ(db_.Count("(SELECT DISTINCT job_id FROM pgqueuer_log WHERE status = 'picked') AS claimed"), 40);
  other.Stop();
}

TEST_F(ConsumerTest, ARunThatIgnoresItsContextLosesItsJobAfterTheGrace) {
  run_ = [this](const Context& ctx) { return proceed_.Wait(ctx.Detached()).has_value(); };
  AddJob(task_);
  Start();
  AwaitCalls(1);
  {
    const std::jthread stopping([&] { consumer_->Stop(); });
    clock_.AwaitAndAdvance(20s);
  }
  EXPECT_THAT(calls_.Copy(), ElementsAre("run 1 max 0", "reclaim 1"));
  proceed_.Set();
  consumer_.reset();
  EXPECT_EQ(db_.Count("pgqueuer WHERE status = 'queued'"), 1);
}

TEST_F(ConsumerTest, StopCompletesTheJobsOfTasksThatHaveEnded) {
  const int64_t lingering = db_.InsertTask({{"repo_id", repo_}});
  hooks_.CodingRunner = [&](const Context& ctx, int64_t task, auto...) {
    Note("run");
    return task == lingering ? proceed_.Wait(ctx.Detached()).has_value() : RunUntilCancelled(ctx);
  };
  const int64_t jobs[] = {AddJob(task_), AddJob(lingering)};
  Start();
  AwaitCalls(2);
  EndTask(task_, jobs[0], "failed");
  EndTask(lingering, jobs[1], "test");
  {
    const std::jthread stopping([&] { consumer_->Stop(); });
    AwaitCalls(3);
    clock_.AwaitAndAdvance(20s);
  }
  proceed_.Set();
  consumer_.reset();
  EXPECT_THAT(Drained(), ElementsAre("1 exception Task 1 execution failed", "2 successful"));
}

// The operator's decision enqueues it anew; until then its agent must not run again.
TEST_F(ConsumerTest, StopCompletesTheJobOfATaskHeldForADecisionMeanwhile) {
  run_ = RunUntilCancelled;
  EndTask(task_, AddJob(task_), "pending");
  db_.Exec("UPDATE tasks SET suspended_at = NOW() - INTERVAL '1 hour'");  // By an earlier job.
  Start();
  AwaitCalls(1);
  db_.Exec("UPDATE tasks SET suspended_at = NOW(), updated_at = NOW()");
  consumer_->Stop();
  EXPECT_THAT(Drained(), ElementsAre("1 exception Task 1 execution failed"));
}

// A held task's agent must not run again before the operator's decision enqueues it anew.
TEST_F(ConsumerTest, AnOrphanRunsAgainUnlessItsTaskWasDeliveredOrHeld) {
  const int64_t given_up = db_.InsertTask({{"repo_id", repo_}});
  const int64_t held = db_.InsertTask({{"repo_id", repo_}});
  EndTask(task_, AddJob(task_), "test");
  EndTask(given_up, AddJob(given_up), "failed");
  EndTask(held, AddJob(held), "pending");
  db_.Exec(R"(UPDATE pgqueuer SET status = 'picked', queue_manager_id = gen_random_uuid(),
                                  updated = NOW() - INTERVAL '1 hour', heartbeat = NOW() - INTERVAL '1 hour')");
  db_.Exec("UPDATE tasks SET suspended_at = NOW() WHERE id = $1", held);
  Start();
  EXPECT_THAT(Drained(), ElementsAre("1 successful", "2 successful", "3 exception Task 3 execution failed"));
  EXPECT_THAT(calls_.Copy(), UnorderedElementsAre("reclaim 1", "reclaim 2", "reclaim 3", "run 2 max 0"));
}

// An orphan goes back to the queue before the claim, and so competes for the free slot by its priority.
TEST_F(ConsumerTest, AnOrphanIsClaimedBeforeANewJobOfLessUrgency) {
  const int64_t orphan = AddJob(task_, 1);
  db_.Exec(R"(UPDATE pgqueuer SET status = 'picked', queue_manager_id = gen_random_uuid(),
                                  heartbeat = NOW() - INTERVAL '1 hour')");
  AddJob(db_.InsertTask({{"repo_id", repo_}}), 5);
  Start(1);
  EXPECT_THAT(Drained(), ElementsAre(fmt::format("{} successful", orphan), "2 successful"));
  EXPECT_THAT(calls_.Copy(), ElementsAre("reclaim 1", "run 1 max 0", "run 2 max 0"));
}

TEST_F(ConsumerTest, HeartbeatsKeepJobsAndLeasesAlive) {
  run_ = RunUntilCancelled;
  hooks_.ExtendTaskLocks = [this](const Context&, std::span<const int64_t> tasks) {
    Note(fmt::format("extend {}", tasks.front()));
  };
  AddJob(task_);
  Start();
  AwaitCalls(1);
  db_.Exec("UPDATE pgqueuer SET heartbeat = NOW() - INTERVAL '1 hour'");
  // A poll may come first, and must not take the consumer's own job for an orphan.
  ASSERT_TRUE(test::Eventually([&] {
    clock_.Advance(1s);
    return calls_.Lock()->size() > 1;
  }));
  EXPECT_EQ(calls_.Copy()[1], "extend 1");
  EXPECT_EQ(db_.Count("pgqueuer WHERE heartbeat > NOW() - INTERVAL '1 minute'"), 1);
}

TEST_F(ConsumerTest, WhilePausedItReclaimsOrphansButClaimsNothing) {
  AddJob(task_);
  AddJob(db_.InsertTask());
  db_.Exec(R"(UPDATE pgqueuer SET status = 'picked', queue_manager_id = gen_random_uuid(),
                                  heartbeat = NOW() - make_interval(secs => 181 / id))");
  ASSERT_OK(SetPaused(ctx_, db_.Pool(), true));
  Start();
  AwaitCalls(1);
  EXPECT_TRUE(log_.Contains("Dispatching paused")) << log_.Text();
  EXPECT_THAT(calls_.Copy(), ElementsAre("reclaim 1"));

  ASSERT_OK(SetPaused(ctx_, db_.Pool(), false));
  db_.Exec("DELETE FROM pgqueuer WHERE id = 2");
  EXPECT_THAT(Drained(), ElementsAre("1 successful"));
  EXPECT_TRUE(log_.Contains("Dispatching resumed"));
}

// The claim reads the flag itself only in the forms that are plainly clear, and never claims while `Paused`
// reads it as set.
TEST_F(ConsumerTest, ReadsThePauseFlagInEveryStoredFormAndClaimsOnlyWhileItIsClear) {
  const Claims claims(db_.Pool());
  const auto claimed_unread = [&] {
    const Claimed claimed = test::Must(ReadClaim(test::Must(claims.Claim(ctx_, db_.Pool(), 1, {}))));
    EXPECT_EQ(claimed.Jobs.size(), claimed.FlagClear ? 1 : 0);
    db_.Exec("DELETE FROM pgqueuer");
    return claimed.FlagClear;
  };
  AddJob(task_);
  EXPECT_THAT(Paused(ctx_, db_.Pool()), test::IsOkAnd(false));
  EXPECT_TRUE(claimed_unread());
  ASSERT_OK(SetPaused(ctx_, db_.Pool(), false));
  const std::tuple<std::string_view, bool, bool> cases[] = {{"false", false, true},
                                                            {"0", false, true},
                                                            {"0.0", false, true},
                                                            {"null", false, true},
                                                            {"true", true, false},
                                                            {"0.5", true, false},
                                                            {R"(" \"TRUE\" ")", true, false},
                                                            {R"("1")", true, false},
                                                            {R"("yes")", false, false},
                                                            {"[1]", false, false}};
  for (const auto& [stored, paused, plainly_clear] : cases) {
    db_.Exec("UPDATE worker_state SET value = $1::text::jsonb WHERE key = 'paused'", stored);
    EXPECT_THAT(Paused(ctx_, db_.Pool()), test::IsOkAnd(paused)) << stored;
    AddJob(task_);
    EXPECT_EQ(claimed_unread(), plainly_clear) << stored;
    AddJob(task_);
    EXPECT_EQ(test::Must(ReadClaim(test::Must(claims.Claim(
                             ctx_, db_.Pool(), 1,
                             {.FlagReadClear = test::Must(ReadPauseFlag(ctx_, db_.Pool())).Stored}))))
                  .Jobs.size(),
              1)
        << stored;
    db_.Exec("DELETE FROM pgqueuer");
  }
}

// A pause set after the flag was read as clear, and before the claim, still holds.
TEST_F(ConsumerTest, APauseSetAfterTheFlagWasReadClearStopsTheClaim) {
  const Claims claims(db_.Pool());
  db_.Exec(R"(INSERT INTO worker_state (key, value) VALUES ('paused', '"no"'))");
  AddJob(task_);
  const PauseFlag read = test::Must(ReadPauseFlag(ctx_, db_.Pool()));
  ASSERT_FALSE(read.Paused);
  ASSERT_OK(SetPaused(ctx_, db_.Pool(), true));
  const Claimed claimed =
      test::Must(ReadClaim(test::Must(claims.Claim(ctx_, db_.Pool(), 1, {.FlagReadClear = read.Stored}))));
  EXPECT_FALSE(claimed.FlagClear);
  EXPECT_TRUE(claimed.Jobs.empty());
}

TEST_F(ConsumerTest, ClaimsWhenAPauseFlagOfAnotherFormReadsClear) {
  db_.Exec(R"(INSERT INTO worker_state (key, value) VALUES ('paused', '"no"'))");
  AddJob(task_);
  Start();
  EXPECT_THAT(Drained(), ElementsAre("1 successful"));
  EXPECT_FALSE(log_.Contains("Dispatching paused")) << log_.Text();
}

}  // namespace
}  // namespace qv::queue
