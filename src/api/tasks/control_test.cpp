/*
 * Runs the cancel, continue and compact actions against a real database, with real processes and
 * sockets where a cancel has to reach them. The fixture files one running task with id 1, and most
 * cancel tests set a neighbour beside it that must stay untouched. Hooks in deps_ stand in for the
 * runner where a test has to hold up a call or see its arguments; without them the handlers do the
 * work themselves.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/tasks/routes.h"
#include "api/testing.h"
#include "base/crypto.h"
#include "base/guarded.h"
#include "base/sync.h"
#include "base/text.h"
#include "os/env.h"
#include "platform/queue/job.h"
#include "runner/core/process_marks.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/raw_connection.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"

namespace qv::api::tasks {
namespace {

using test::Eventually;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class TaskControlTest : public test::RouteTest {
 protected:
  std::string Route(std::string_view action) const {
    return fmt::format("/internal/tasks/{}/{}", key_, action);
  }
  std::string StatusOfTask() const { return db_.Get<std::string>("SELECT status FROM tasks WHERE id = 1"); }

  // The prefix holds the start of the JSON payload up to the next field, so the rest is appended
  // here. Cancel finds a job by that same prefix.
  void AddJob(int64_t task_id, std::string_view status) const {
    db_.Exec("INSERT INTO pgqueuer (priority, status, entrypoint, payload) VALUES (0, $1, $2, $3)", status,
             queue::kEntrypoint, db::Bytes{queue::PayloadPrefix(task_id) + R"("claudeMode":"max"})"});
  }

  // The lock has run out by the time a test looks at it, so a lock that is left shows that release
  // goes by task key and not by expiry.
  void AddLock(std::string_view repo, std::string_view key) const {
    db_.Exec("INSERT INTO repo_locks (repo_name, task_key, expires_at) VALUES ($1, $2, NOW())", repo, key);
  }

  const std::string key_ = "X" + crypto::RandomHex(8) + "-1";
  const int64_t task_ = db_.InsertTask({{"id", 1}, {"task_key", key_}, {"status", "running"}});
};

TEST_F(TaskControlTest, CancelClosesRunsFreesLocksAndWithdrawsOnlyItsOwnQueuedJob) {
  // Both the id 10 and the key ending in "-10" begin with those of the task being cancelled, so a
  // loose prefix match would hit this neighbour as well.
  db_.InsertTask({{"id", 10}, {"task_key", key_ + "0"}, {"status", "running"}});
  db_.Exec(R"(INSERT INTO task_runs (task_id, status, finished_at)
              VALUES (1, 'failed', NOW()), (1, 'started', NULL), (10, 'started', NULL))");
  AddLock("a", key_);
  AddLock("b", key_ + "0");
  AddJob(1, "queued");
  AddJob(1, "picked");
  AddJob(10, "queued");

  EXPECT_EQ(Serve(Register).Post(Route("cancel")).JSON(), (json::Object{{"ok", true}, {"task_key", key_}}));
  EXPECT_THAT(db_.All<std::string>("SELECT status FROM tasks ORDER BY id"),
              ElementsAre("cancelled", "running"));
  // The failed run had already finished and keeps its status; the open run of task 1 is closed;
  // that of task 10 goes on.
  EXPECT_THAT(db_.All<std::string>("SELECT status FROM task_runs ORDER BY id"),
              ElementsAre("failed", "cancelled", "started"));
  EXPECT_THAT(db_.All<std::string>("SELECT repo_name FROM repo_locks"), ElementsAre("b"));
  // Only a queued job can be withdrawn. The picked one is already with a worker and keeps its
  // status.
  EXPECT_THAT(db_.All<std::string>("SELECT status FROM pgqueuer ORDER BY id"),
              ElementsAre("canceled", "picked", "queued"));
}

// The run's own end woke the task that waits for the repository while the cancelled task still read
// "running", so its admission put it off; the cancel makes it due once the row says "cancelled".
TEST_F(TaskControlTest, CancelMakesTheTaskThatWaitsForItsRepositoryDueAtOnce) {
  const int64_t repo = db_.InsertRepo();
  db_.Exec("UPDATE tasks SET repo_id = $1 WHERE id = 1", repo);
  const int64_t waiting =
      db_.InsertTask({{"id", 2},
                      {"repo_id", repo},
                      {"suspended_reason", "waiting: 1 task(s) still running in this repository"}});
  // The same kind of wait in another repository, which this cancel must not shorten.
  const int64_t elsewhere =
      db_.InsertTask({{"id", 3},
                      {"repo_id", db_.InsertRepo()},
                      {"suspended_reason", "waiting: 1 task(s) still running in that one"}});
  // Both jobs are due 15 seconds ahead, so only a wake-up can make one due by the time of the
  // check.
  for (const int64_t task : {waiting, elsewhere}) {
    const int64_t job =
        db_.Get(R"(
        INSERT INTO pgqueuer (priority, status, entrypoint, payload, execute_after)
        VALUES (0, 'queued', $1, $2, NOW() + INTERVAL '15 seconds') RETURNING id)",
                queue::kEntrypoint, db::Bytes{queue::PayloadPrefix(task) + R"("claudeMode":""})"});
    db_.Exec("UPDATE tasks SET queue_job_id = $2 WHERE id = $1", task, std::to_string(job));
  }

  EXPECT_EQ(Serve(Register).Post(Route("cancel")).Status, 200);
  EXPECT_THAT(db_.All<bool>("SELECT execute_after <= NOW() FROM pgqueuer ORDER BY id"),
              ElementsAre(true, false));
}

TEST_F(TaskControlTest, CancelEndsTheTasksMarkedProcessesAndRegisteredSessionAlone) {
  const std::string session = crypto::NewUuid();
  // The run has no finish time and its session is a proper UUID; a cancel passes over closed runs
  // and over ids of another form.
  db_.Insert("task_runs", {{"task_id", task_}, {"session_id", session}});
  test::ScriptedAgent agent;
  agent.Always(test::Script().Hang());
  // Starts the agent as a worker would, with the task's mark in its environment, which is how the
  // cancel recognizes it.
  const auto marked = [&](int64_t task_id) {
    const proc::Mark mark = runner::TaskMark(db_.Pool(), task_id);
    std::vector<std::string> env = os::Environ();
    env.push_back(mark.Name + "=" + mark.Value);
    return os::Command{.Argv = {agent.Path()}, .Env = env};
  };
  const test::Daemon own(marked(task_));
  const test::Daemon registered({.Argv = {agent.Path()}});
  // A process is never taken for the task's by what its command line says.
  const test::Daemon by_key({.Argv = {agent.Path(), key_}});
  const test::Daemon by_session({.Argv = {agent.Path(), session}});
  const test::Daemon neighbour(marked(10));
  // All five processes must be up before the cancel, or a survivor might merely have started after
  // it.
  agent.AwaitCalls(5);
  const test::ScopedEnv home("CLAUDE_HOME", config_.Root().Path());
  // Registers the process under the session's id, in the folder that CLAUDE_HOME now names. It
  // bears no mark, so this file is the only way to it.
  config_.Root().Write("sessions/" + session + ".json", fmt::format(R"({{"pid": {}}})", registered.ID()));

  EXPECT_EQ(Serve(Register).Post(Route("cancel")).Status, 200);
  // A process may take a moment to end after the answer. The survivors are checked only once both
  // targets are gone, when a wrong kill would have had time to show.
  EXPECT_TRUE(Eventually([&] { return !own.Running() && !registered.Running(); }));
  EXPECT_TRUE(by_key.Running());
  EXPECT_TRUE(by_session.Running());
  EXPECT_TRUE(neighbour.Running());
}

// The hook holds the cancel until the request's context is done, which happens when the client
// drops its connection. The rows are written after that, so the status can change only because the
// cancel's own database work does not use the client's context.
TEST_F(TaskControlTest, CancelIsRecordedAlthoughItsClientHasLeft) {
  Event stopping;
  Router router;
  // Set by the server's handler before the router runs, so the hook, called within that same
  // request, finds it filled.
  const Context* request_ctx = nullptr;
  deps_.CancelTask = [&](int64_t) {
    stopping.Set();
    AwaitDone(*request_ctx);
    return true;
  };
  Register(router, deps_);
  const auto server = test::StartServer(Context::Background(), [&](const Request& request) {
    request_ctx = &request.Ctx;
    return router(request);
  });
  test::RawConnection client(server->Port());
  client.Send(fmt::format("POST {} HTTP/1.1\r\nHost: worker\r\n\r\n", Route("cancel")));
  ASSERT_TRUE(stopping.WaitFor(Context::Background(), 60s));
  client.Reset();
  EXPECT_TRUE(Eventually([&] { return StatusOfTask() == "cancelled"; }));
}

TEST_F(TaskControlTest, AFailedCancelChangesNoRow) {
  const test::ApiClient api = Serve(Register);
  EXPECT_EQ(api.Post("/internal/tasks/nope/cancel").Refusal(), "404 task not found: nope");
  // Breaks the last statement of the cancel transaction, after the task and its runs were changed
  // and the locks released. A task that still reads "running" proves that all of it was rolled
  // back.
  db_.Exec("ALTER TABLE pgqueuer RENAME COLUMN payload TO gone");
  EXPECT_THAT(api.Post(Route("cancel")).Refusal(), StartsWith("500 could not cancel the queued job: "));
  EXPECT_EQ(StatusOfTask(), "running");
}

TEST_F(TaskControlTest, ContinueReopensTheTaskAndTellsAnOutageFromAFailure) {
  const test::ApiClient api = Serve(Register);
  // The route answers 200 for an unknown key too, unlike cancel and compact.
  EXPECT_EQ(api.Post("/internal/tasks/nope/continue").Status, 200);
  EXPECT_EQ(api.Post(Route("continue")).JSON()["task_key"], key_);
  EXPECT_EQ(db_.Count("tasks WHERE status = 'pending' AND is_continuation"), 1);

  // A missing table fails a step inside the transaction, which is a 500. The pool below points at
  // a port where nothing listens, so the transaction cannot even begin, which is a 503.
  db_.Exec("ALTER TABLE repo_locks RENAME TO gone");
  EXPECT_THAT(api.Post(Route("continue")).Refusal(), StartsWith("500 could not release"));
  const auto unreachable =
      test::OpenPool(fmt::format("postgresql://nobody@127.0.0.1:{}/none", test::FreePort()));
  deps_.Pool = unreachable.get();
  EXPECT_THAT(Serve(Register).Post(Route("continue")).Refusal(),
              StartsWith("503 could not start the continue transaction"));
}

TEST_F(TaskControlTest, CompactPassesOnItsReasonAndInstructions) {
  // Guarded because the hook may run on a server thread while the test reads the value.
  Guarded<std::string> asked;
  deps_.CompactTask = [&](const Context&, int64_t task_id, std::string_view reason,
                          std::string_view instructions) -> Result<runner::CompactResult> {
    if (reason == "fail") return Error(std::string(instructions));
    *asked.Lock() = fmt::format("{}|{}|{}", task_id, reason, instructions);
    return runner::CompactResult{.Summary = "short", .CharsIn = 900, .CharsOut = 5};
  };
  const test::ApiClient api = Serve(Register);

  // The plus sign decodes to a space, which is trimmed away and leaves the default reason.
  EXPECT_EQ(api.Post(Route("compact?reason=+")).JSON(),
            (json::Object{
                {"ok", true}, {"task_key", key_}, {"compacted", true}, {"chars_in", 900}, {"chars_out", 5}}));
  EXPECT_EQ(asked.Copy(), "1|manual|");
  api.Post(Route("compact?reason=" + Repeat("r", 100)), R"({"instructions": "keep it"})");
  EXPECT_EQ(asked.Copy(), "1|" + Repeat("r", 64) + "|keep it");

  // The hook returns the instructions as its error, so without a body the message is empty and the
  // fallback text appears.
  EXPECT_EQ(api.Post(Route("compact?reason=fail")).Refusal(), "502 compaction failed");
  EXPECT_EQ(api.Post(Route("compact?reason=fail"), R"({"instructions": "why"})").Refusal(), "502 why");
  EXPECT_EQ(api.Post(Route("compact"), "{").Refusal(), "400 invalid JSON body");
  // The 65,536 letters alone fill the 64 KiB, and the JSON around them takes the body over the
  // limit.
  EXPECT_EQ(api.Post(Route("compact"), R"({"instructions": ")" + Repeat("x", 65'536) + "\"}").Refusal(),
            "413 request body too large: a body may hold at most 64 KiB");
  EXPECT_EQ(api.Post("/internal/tasks/nope/compact").Refusal(), "404 task not found: nope");
}

TEST_F(TaskControlTest, CompactionIsReachedWithoutARunner) {
  // The message comes from the compaction itself, which shows that the call got through with no
  // hook set.
  EXPECT_EQ(Serve(Register).Post(Route("compact")).Refusal(), "502 no prior runs to compact");
}

}  // namespace
}  // namespace qv::api::tasks
