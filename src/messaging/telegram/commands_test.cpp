/*
 * Runs command lines through the same two steps as a real message, CommandLine::Parse and then
 * Commands::DispatchSafe, against a test database and a fake worker. The tests compare the exact
 * reply text with what was left behind: task rows, requests sent to the worker and log lines. They
 * cover task commands, workflow steps, failed writes, status, budget, operator messages, hidden
 * secrets and running without a database.
 */
#include "messaging/telegram/commands.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "messaging/telegram/command_line.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/http_fake.h"
#include "support/log_capture.h"
#include "vault/testing.h"

namespace qv::telegram {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class CommandsTest : public ::testing::Test {
 protected:
  // The text must begin with "/": for any other, Parse gives nothing and value() throws.
  std::string Say(std::string_view text) const {
    const CommandLine line = CommandLine::Parse(text).value();
    return commands_.DispatchSafe(Context::Background(), line.Command, line.Args);
  }

  // Looks the task up by id, since several tasks may have the same key.
  std::string StatusOf(int64_t task) const {
    return db_.Get<std::string>("SELECT status FROM tasks WHERE id = $1", task);
  }

  // Members are built in the order of declaration. `commands_` stays last because it takes the
  // pool, the address and the logger from those before it.
  test::ScopedConfig config_{{"INTERNAL_API_TOKEN", "api-token"}};
  test::Database db_;
  test::LogCapture log_;
  test::HttpFake worker_;
  Commands commands_{&db_.Pool(), worker_.URL(), "box", log_.Logger()};
};

TEST_F(CommandsTest, TaskCommandsMoveOnlyTheNewestTaskOfAKey) {
  const int64_t older =
      db_.InsertTask({{"task_key", "T-1"}, {"repo_id", db_.InsertRepo()}, {"status", "pending"}});
  // Inserted second, so this is the newest task of the key. Its status is left out because the
  // loop sets it before each command.
  const int64_t task = db_.InsertTask({{"task_key", "T-1"}, {"repo_id", db_.InsertRepo()}});
  // Each case sets its own starting status, so the cases do not depend on each other. Among them
  // are an extra argument, a key in the wrong case, a missing key and an unknown command, which
  // gets the empty reply.
  const struct {
    std::string_view Before, Line, Reply, After;
  } cases[] = {
      {"blocked", "/approve T-1 now", "✅ Approved `T-1`", "queued"},
      {"running", "/approve T-1", "Task is `running`, cannot approve", "running"},
      {"done", "/reject T-1", "🚫 Rejected `T-1`", "cancelled"},
      {"running", "/cancel T-1", "🛑 Cancelled `T-1`", "cancelled"},
      {"done", "/cancel T-1", "Task is already `done`", "done"},
      {"failed", "/retry T-1", "🔄 Re-queued `T-1`", "queued"},
      {"running", "/retry T-1", "Task is `running`, can only retry failed/cancelled", "running"},
      {"failed", "/retry t-1", "Task `t-1` not found", "failed"},
      {"failed", "/retry", "Usage: /retry TASK-KEY", "failed"},
      {"failed", "/retr T-1", "", "failed"},
  };
  for (const auto& c : cases) {
    db_.Exec("UPDATE tasks SET status = $2 WHERE id = $1", task, c.Before);
    EXPECT_EQ(Say(c.Line), c.Reply);
    EXPECT_EQ(StatusOf(task), c.After) << c.Line;
  }
  // The older task is pending, which /reject and /cancel could act on. It would have changed if a
  // command had touched every task of the key.
  EXPECT_EQ(StatusOf(older), "pending");
}

TEST_F(CommandsTest, AFailedWriteIsNotReportedAsDone) {
  db_.InsertTask({{"task_key", "P-1"}, {"status", "pending"}});
  db_.InsertTask({{"task_key", "F-1"}, {"status", "failed"}});
  for (const std::string_view table : {"tasks", "settings", "worker_state"}) {
    // NOT VALID makes Postgres skip the rows already there, so the constraint can be added to a
    // filled table. Each later insert or update then fails, with the constraint's name in the
    // error.
    db_.Exec(fmt::format("ALTER TABLE {} ADD CONSTRAINT frozen CHECK (false) NOT VALID", table));
  }
  for (const std::string_view line :
       {"/approve P-1", "/reject P-1", "/cancel P-1", "/retry F-1", "/mode auto"}) {
    EXPECT_THAT(Say(line), ::testing::AllOf(StartsWith("❌ "), HasSubstr("frozen"))) << line;
  }
  EXPECT_THAT(Say("/pause"), StartsWith("Could not change the pause flag: "));
  // One warning for each failed write: four task commands, the mode and the pause flag.
  EXPECT_EQ(CountOf(log_.Text(), "level=WARN"), 6U);
}

TEST_F(CommandsTest, AWorkflowStepIsSteeredThroughItsWorkflow) {
  // The workflow waits for a sign-off on S-1. The label of phase "plan" gives the word "design" in
  // the reply to /approve.
  const int64_t id = db_.Insert(
      "workflows", {{"key", "WF-1"},
                    {"title", "t"},
                    {"template", "t"},
                    {"status", "waiting"},
                    {"status_detail", json::Object{{"kind", "signoff"}, {"task_key", "S-1"}}},
                    {"definition", json::Array{json::Object{{"key", "plan"}, {"label", "Design"}}}}});
  const int64_t task = db_.InsertTask(
      {{"task_key", "S-1"}, {"status", "blocked"}, {"workflow_id", id}, {"workflow_phase", "plan"}});
  db_.InsertTask({{"task_key", "S-2"}, {"workflow_id", id}});
  // Used up in order by the three approvals of S-1 and the final resume. The commands in between
  // must not post to the worker, or the later answers would shift.
  worker_.OnEach("POST /", {test::Answer(200), test::Answer(409, R"({"detail": "too late"})"),
                            test::Answer(502), test::Answer(200)});

  EXPECT_EQ(Say("/approve S-1"), "✅ Approved the design of workflow `WF-1` — the workflow moves on");
  EXPECT_EQ(worker_.Last().Path, fmt::format("/internal/workflows/{}/approve", id));
  EXPECT_EQ(worker_.Last().Header("X-Internal-Token"), "api-token");
  // The worker's own "detail" is shown when it gives one. The 502 that follows has none, so its
  // status line is shown instead.
  EXPECT_EQ(Say("/approve S-1"), "❌ too late");
  EXPECT_EQ(Say("/approve S-1"), "❌ 502 Bad Gateway");
  // S-2 belongs to the same workflow, but the sign-off names S-1, so nothing is sent.
  EXPECT_EQ(Say("/approve S-2"), "Workflow `WF-1` is `waiting` — no step of `S-2` waits for approval");
  EXPECT_EQ(Say("/reject S-1"),
            fmt::format("`S-1` is a phase of workflow `WF-1` — cancel the workflow on the dashboard; here, "
                        "with `POST /internal/workflows/{}/cancel`",
                        id));
  EXPECT_EQ(Say("/retry S-1"), "Workflow `WF-1` is `waiting` — nothing to resume");
  // A parked workflow can be resumed, while the waiting one above could not.
  db_.Exec("UPDATE workflows SET status = 'parked'");
  EXPECT_EQ(Say("/retry S-1"), "🔄 Resumed workflow `WF-1`");
  EXPECT_EQ(worker_.Last().Path, fmt::format("/internal/workflows/{}/resume", id));
  commands_.SelfURL = test::UnreachableURL();
  EXPECT_EQ(Say("/retry S-1"), "❌ worker unreachable");
  // The commands went to the workflow, so the task row itself is as it was.
  EXPECT_EQ(StatusOf(task), "blocked");
}

TEST_F(CommandsTest, StatusShowsModePauseAndTasks) {
  // The fake worker has no status route yet, which reads as stopped rather than as an error.
  EXPECT_EQ(Say("/status"),
            "*Quorvantelisk Status*\nMode: `autonomous` | Paused: `False` | Worker: `stopped`\n"
            "Active (0): none\nQueued (0): none");
  worker_.On("GET /internal/status", 200, R"({"worker_running": true})");
  db_.InsertTask({{"task_key", "R-1"}, {"status", "verifying"}});
  // Inserted before Q-1 but with a higher priority number, so the expected order shows sorting by
  // priority and not by insertion.
  db_.InsertTask({{"task_key", "Q-2"}, {"status", "queued"}, {"priority", 3}});
  db_.InsertTask({{"task_key", "Q-1"}, {"status", "pending"}, {"priority", 1}});
  EXPECT_EQ(Say("/mode INTERACTIVE"), "Mode set to `interactive`");
  EXPECT_EQ(Say("/pause"), "⏸ Dispatching paused");
  EXPECT_EQ(Say("/status"),
            "*Quorvantelisk Status*\nMode: `interactive` | Paused: `True` | Worker: `running`\n"
            "Active (1): `R-1`\nQueued (2): `Q-1`, `Q-2`");
  EXPECT_EQ(Say("/resume"), "▶️ Dispatching resumed");
  EXPECT_THAT(Say("/status"), HasSubstr("Paused: `False`"));
}

TEST_F(CommandsTest, BudgetShowsUsageOnlyAgainstALimit) {
  const int64_t task = db_.InsertTask({{"task_key", "T-1"}, {"status", "running"}});
  db_.Insert("task_runs", {{"task_id", task}, {"cost_usd", 0.5}, {"duration_ms", 30'000}});
  const std::string head = "💰 *Budget: T-1*\nStatus: `running`\n\n";
  // Without limits only the amounts are shown, with no percentages.
  EXPECT_EQ(Say("/budget T-1"), head + "Cost: $0.5000 (unlimited)\nWall: 30s (unlimited)");
  db_.Exec("UPDATE tasks SET max_cost_usd = 2, max_wall_seconds = 60");
  // 0.5 of 2 dollars is 25%, and 30,000 ms is 30 of 60 seconds, or 50%.
  EXPECT_EQ(Say("/budget T-1"),
            head + "Cost: $0.5000 / $2.0000\nWall: 30s / 60s\nCost usage: 25%\nWall usage: 50%");
}

TEST_F(CommandsTest, ReplyIsSentOnlyOnA200) {
  constexpr std::string_view kSend = "POST /internal/tasks/operator/messages/send";
  worker_.On(kSend, 200, R"({"message": {"id": 7}})");
  // "é" takes two bytes in UTF-8, so this also shows that the preview counts characters: 60 of the
  // 61 stay, and the marker comes on top.
  EXPECT_EQ(Say("/reply T-1 " + Repeat("é", 61)), "✉ Message sent to `T-1` (#7): _" + Repeat("é", 60) + "…_");
  // The three spaces arrive as one, because the line is split into words and joined again.
  Say("/reply T-1 go   on");
  EXPECT_EQ(worker_.Last().Body, R"({"body":"go on","kind":"note","to_task_key":"T-1"})");
  worker_.On(kSend, 400, R"({"detail": "no such task"})");
  EXPECT_EQ(Say("/reply T-1 hi"), "❌ no such task");
  // Of the failures, only a 400 has its detail passed on. These get the general text, although
  // their body is valid JSON.
  for (const int status : {404, 422, 500, 503}) {
    worker_.On(kSend, status, "{}");
    EXPECT_THAT(Say("/reply T-1 hi"), StartsWith("❌ Could not send")) << status;
  }
}

TEST_F(CommandsTest, InboxListsWithoutMarkingRead) {
  // Without a route the worker gives no usable answer, which must not be reported as an empty
  // inbox.
  EXPECT_THAT(Say("/inbox"), StartsWith("❌ "));
  worker_.On("GET /", 200, R"({"messages": []})");
  // Too low is raised to 1, too high is lowered to 20, and a word that is no number gives the
  // default of 5.
  for (const auto& [count, limit] : {std::pair{"-3", 1}, {"99", 20}, {"many", 5}}) {
    EXPECT_EQ(Say(fmt::format("/inbox {}", count)), "📭 Operator inbox is empty.");
    EXPECT_EQ(
        worker_.Last().Target,
        fmt::format("/internal/tasks/operator/messages/inbox?include_read=false&limit={}&mark_read=false",
                    limit));
  }
  // The second message has no sender or kind, and its subject is null: each name becomes "?" and
  // the body stands in for the subject.
  worker_.On("GET /", 200,
             R"({"messages": [{"from_task_key": "T-1", "kind": "note", "subject": "Hi", "body": "x"},
                              {"subject": null, "body": "text"}]})");
  EXPECT_EQ(Say("/inbox"),
            "📥 *Operator inbox* — 2 unread\n• `T-1` (note): Hi\n• `?` (?): text\n"
            "_Open /inbox in the dashboard to reply or mark read._ Here, reply with /reply TASK-KEY "
            "<message>.");
}

TEST_F(CommandsTest, NoReplyHoldsAnyPartOfASecret) {
  const test::ScopedSecrets secrets({{"global/KEY", "hunter2hunter2"}});
  // The secret begins at character 51, so a preview of 60 characters would cut through it. Hidden
  // first, it leaves room for ten characters of its replacement, "[global/KE".
  const std::string text = Repeat("x", 50) + "hunter2hunter2";
  worker_.On("/", 200, fmt::format(R"({{"messages": [{{"body": "{}"}}]}})", text));
  for (const std::string& line : {"/reply T-1 " + text, "/budget " + text, std::string("/inbox")}) {
    EXPECT_THAT(Say(line), HasSubstr("x[global/KE")) << line;
  }
}

TEST_F(CommandsTest, WithoutADatabaseOnlyWhatNeedsNoneAnswers) {
  commands_.Pool = nullptr;
  for (const std::string_view line : {"/status", "/approve T", "/reject T", "/cancel T", "/retry T",
                                      "/budget T", "/pause", "/resume", "/mode auto"}) {
    EXPECT_EQ(Say(line), "") << line;
  }
  // One log line for each of the nine commands above, whose replies were all empty.
  EXPECT_EQ(CountOf(log_.Text(), "telegram: no database"), 9U);
  // "/approve" and "/mode fast" get their usage text, as arguments are checked before the
  // database. The others need no database.
  for (const std::string_view line : {"/help", "/approve", "/mode fast", "/reply T hi", "/inbox"}) {
    EXPECT_NE(Say(line), "") << line;
  }
}

}  // namespace
}  // namespace qv::telegram
