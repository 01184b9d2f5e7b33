#include "api/sessions/routes.h"

#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/sync.h"
#include "os/env.h"
#include "platform/queue/job.h"
#include "sessions/testing.h"
#include "sessions/usage.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::api::sessions {
namespace {

using ::testing::ElementsAre;

using namespace test::session_ids;

json::Object User(std::string_view text) {
  return {{"type", "user"}, {"cwd", "/elsewhere"}, {"message", json::Object{{"content", std::string(text)}}}};
}

// Answers at once, or only after `delay`.
class FakeUsage : public qv::sessions::UsageLimits {
 public:
  explicit FakeUsage(Duration delay = {}) : delay_(delay) {}

  json::Value SessionUsageLimits(const Context& ctx, db::Pool*, std::string_view vendor,
                                 const qv::sessions::Rows& rows) const override {
    ++calls_;
    if (delay_ > Duration()) static_cast<void>(Sleep(ctx, delay_));
    return json::Object{{"vendor", std::string(vendor)}, {"rows", static_cast<int64_t>(rows.size())}};
  }
  json::Value VendorUsageLimits(const Context&, std::string_view) const override { return {}; }

  int Calls() const { return calls_; }

 private:
  Duration delay_;
  mutable std::atomic<int> calls_ = 0;
};

class SessionRoutesTest : public test::RouteTest {
 protected:
  std::string Open(std::string_view rest) const { return "/internal/claude-sessions" + std::string(rest); }

  test::ClaudeFixture claude_;
};

TEST_F(SessionRoutesTest, ListsAttributedMergedSessionsWithTheirHome) {
  const test::ScopedSecrets secrets({{"global/KEY", "hush-hush-secret"}});
  const int64_t task = db_.InsertTask({{"task_key", "AB-1"}, {"status", "running"}});
  db_.Insert("task_runs", {{"task_id", task}, {"session_id", std::string(kA)}});
  claude_.Transcript("p", kA, {User("Task: AB-1 - hush-hush-secret")});
  claude_.Transcript("q", kA, {User("again")}, 7200s);
  claude_.Transcript("q", kB, {json::Object{{"type", "ai-title"}, {"aiTitle", "hush-hush-secret"}}});

  const test::ApiClient api = Serve(Register).WithoutToken();
  const json::Value answer = api.Get(Open("?live_only=TRUE&limit=x")).JSON();
  EXPECT_EQ(answer["claude_home"], claude_.Home().Path());
  EXPECT_EQ(answer["home_exists"], true);
  EXPECT_EQ(answer["cli_installed"], false);
  EXPECT_TRUE(answer["usage_limits"].IsNull());
  ASSERT_EQ(answer["sessions"].Items().size(), 2U);
  const json::Value& a =
      answer["sessions"][0]["session_id"] == kA ? answer["sessions"][0] : answer["sessions"][1];
  EXPECT_EQ(a["task_id"], task);
  EXPECT_EQ(a["session_count"], 2);
  EXPECT_EQ(a["origin"], "quorvantelisk");
  EXPECT_THAT(api.Get(Open("")).Body, ::testing::Not(::testing::HasSubstr("hush-hush-secret")));
  EXPECT_TRUE(api.Get(Open("?live_only=true")).JSON()["sessions"].Items().empty());
}

TEST_F(SessionRoutesTest, UsageIsAwaitedBrieflyAndOnlyWhenAsked) {
  auto fast = std::make_shared<FakeUsage>();
  deps_.Caps.Usage = fast;
  claude_.Transcript("p", kA, {User("x")});
  const test::ApiClient api = Serve(Register);
  EXPECT_TRUE(api.Get(Open("?usage=0")).JSON()["usage_limits"].IsNull());
  EXPECT_EQ(fast->Calls(), 0);
  for (const char* asked : {"", "?usage=00", "?usage="}) {
    EXPECT_EQ(api.Get(Open(asked)).JSON()["usage_limits"], (json::Object{{"vendor", "claude"}, {"rows", 1}}))
        << asked;
  }

  deps_.Caps.Usage = std::make_shared<FakeUsage>(1s);
  const test::ApiClient slow = Serve(Register);
  EXPECT_TRUE(slow.Get(Open("")).JSON()["usage_limits"].IsNull());
}

TEST_F(SessionRoutesTest, TailAndBlockAnswerTheReadersPagesAndRefusals) {
  claude_.Transcript("p", kA, {User(std::string(12'001, 'x'))});
  const test::ApiClient api = Serve(Register).WithoutToken();
  const json::Value page = api.Get(Open(fmt::format("/{}/tail", kA))).JSON();
  ASSERT_EQ(page["events"].Items().size(), 1U);
  EXPECT_EQ(page["events"][0]["truncated"], true);
  EXPECT_EQ(api.Get(Open(fmt::format("/{}/tail?before=", kA))).JSON()["head_offset"], 0);
  EXPECT_EQ(api.Get(Open(fmt::format("/{}/tail", kB))).Refusal(),
            fmt::format("404 no transcript for session '{}'", kB));

  const std::string block = Open(fmt::format("/{}/block", kA));
  EXPECT_EQ(api.Get(block + "?offset=0").JSON()["text"].String().size(), 12'001U);
  EXPECT_EQ(api.Get(block).Refusal(), "400 offset must be a byte offset");
  EXPECT_EQ(api.Get(block + "?offset=1").Refusal(), "404 no transcript line starts at that offset");
  EXPECT_EQ(api.Get(block + "?offset=0&block=3").Refusal(),
            "404 that transcript line has no block at that index");
}

TEST_F(SessionRoutesTest, DeleteNeedsTheTokenAndPassesTheReadersRefusals) {
  claude_.Transcript("p", kA, {User("x")});
  claude_.Transcript("p", kB, {User("y")}, 10s);
  const test::ApiClient api = Serve(Register);
  EXPECT_EQ(api.WithoutToken().Delete(Open(fmt::format("/{}", kA))).Status, 401);
  EXPECT_EQ(api.Delete(Open("/nope")).Refusal(), "400 malformed session id");
  EXPECT_EQ(api.Delete(Open(fmt::format("/{}", kB))).Refusal(),
            "409 session wrote to its transcript moments ago");
  const json::Value done = api.Delete(Open(fmt::format("/{}", kA))).JSON();
  EXPECT_EQ(done["deleted"], 1);
  EXPECT_EQ(done["errors"], json::Array());
}

class SessionStopTest : public SessionRoutesTest {
 protected:
  SessionStopTest() { agent_.Always(test::Script().Hang()); }

  void AddJob(int64_t task_id, std::string_view status) const {
    db_.Exec("INSERT INTO pgqueuer (priority, status, entrypoint, payload) VALUES (0, $1, $2, $3)", status,
             queue::kEntrypoint, db::Bytes{queue::PayloadPrefix(task_id) + R"("claudeMode":"max"})"});
  }

  test::ScriptedAgent agent_;
  const std::string key_ = "S" + crypto::RandomHex(6) + "-1";
  const std::string session_ = crypto::NewUuid();
};

TEST_F(SessionStopTest, StopsTheSessionsProcessesAndCancelsItsTask) {
  const int64_t repo = db_.InsertRepo({{"name", "a"}, {"provider", "gitea"}});
  const int64_t task = db_.InsertTask({{"task_key", key_}, {"status", "running"}, {"repo_id", repo}});
  const int64_t other = db_.InsertTask({{"task_key", key_ + "0"}, {"status", "running"}});
  // It waits for the repository, and its retry is far off.
  const int64_t waiting =
      db_.InsertTask({{"status", "queued"}, {"repo_id", repo}, {"suspended_reason", "waiting"}});
  db_.Insert("task_runs", {{"task_id", task}, {"session_id", session_}});
  db_.Insert("task_runs", {{"task_id", other}});
  db_.Exec(
      "INSERT INTO repo_locks (repo_name, task_key, expires_at) VALUES ('a', $1, NOW() + interval '1 hour')",
      key_);
  AddJob(task, "queued");
  AddJob(other, "queued");
  AddJob(waiting, "queued");
  db_.Exec(
      "UPDATE pgqueuer SET execute_after = NOW() + INTERVAL '1 hour' WHERE id = (SELECT MAX(id) FROM "
      "pgqueuer)");
  db_.Exec("UPDATE tasks SET queue_job_id = (SELECT MAX(id) FROM pgqueuer)::text WHERE id = $1", waiting);
  std::atomic<int64_t> cancelled = 0;
  deps_.CancelTask = [&](int64_t id) {
    cancelled = id;
    return true;
  };

  const test::Daemon registered({.Argv = {agent_.Path()}});
  const test::Daemon by_session({.Argv = {agent_.Path(), "--resume", session_}});
  const test::Daemon by_key({.Argv = {agent_.Path(), "--branch=agent/" + key_}});
  const test::Daemon bystander({.Argv = {agent_.Path(), "unrelated"}});
  // The other task's key begins with this one's.
  const test::Daemon other_task({.Argv = {agent_.Path(), "agent/" + key_ + "0"}});
  agent_.AwaitCalls(5);
  claude_.Register(session_, {{"sessionId", session_}, {"pid", registered.ID()}});

  const test::ApiClient api = Serve(Register);
  EXPECT_EQ(api.WithoutToken().Post("/internal/sessions/" + session_ + "/stop").Status, 401);
  EXPECT_EQ(api.Post("/internal/claude-sessions/" + session_ + "/stop").JSON(),
            (json::Object{{"ok", true}, {"session_id", session_}}));
  EXPECT_EQ(cancelled, task);
  EXPECT_TRUE(
      test::Eventually([&] { return !registered.Running() && !by_session.Running() && !by_key.Running(); }));
  EXPECT_TRUE(bystander.Running());
  EXPECT_TRUE(other_task.Running());
  EXPECT_FALSE(claude_.Home().Exists("sessions/" + session_ + ".json"));
  EXPECT_THAT(db_.All<std::string>("SELECT status FROM tasks ORDER BY id"),
              ElementsAre("cancelled", "running", "queued"));
  EXPECT_EQ(db_.Count("task_runs WHERE status = 'cancelled' AND finished_at IS NOT NULL"), 1);
  EXPECT_EQ(db_.Count("repo_locks"), 0);
  EXPECT_THAT(db_.All<std::string>("SELECT status FROM pgqueuer ORDER BY id"),
              ElementsAre("canceled", "queued", "queued"));
  EXPECT_EQ(db_.Count("pgqueuer WHERE status = 'queued' AND execute_after <= NOW()"), 2)
      << "the waiting task was not woken";
}

TEST_F(SessionStopTest, AKeyThatNamesNoTaskKillsNothingByIt) {
  const test::Daemon named({.Argv = {agent_.Path(), key_}});
  agent_.AwaitCalls(1);
  const test::ApiClient api = Serve(Register);
  EXPECT_EQ(
      api.Post("/internal/sessions/" + session_ + "/stop", json::Encode(json::Object{{"task_key", key_}}))
          .Status,
      200);
  EXPECT_EQ(api.Post(fmt::format("/internal/sessions/{}/stop?task_key={}", session_, key_)).Status, 200);
  EXPECT_TRUE(named.Running());

  // Named by id in the query, the task gives its own key.
  const int64_t task = db_.InsertTask({{"task_key", key_}, {"status", "running"}});
  EXPECT_EQ(api.Post(fmt::format("/internal/sessions/{}/stop?task_id={}", session_, task),
                     json::Encode(json::Object{{"task_id", 0}, {"task_key", "postgres"}}))
                .Status,
            200);
  EXPECT_TRUE(test::Eventually([&] { return !named.Running(); }));
  EXPECT_EQ(db_.Get<std::string>("SELECT status FROM tasks WHERE id = $1", task), "cancelled");
}

// A stop is answered as done once the processes end: what the database could not record is logged.
TEST_F(SessionStopTest, RefusesAMalformedIDAndLogsACancelThatTheDatabaseRefused) {
  const test::ApiClient api = Serve(Register);
  for (const char* route : {"/internal/sessions/x/stop", "/internal/claude-sessions/x/stop"}) {
    EXPECT_EQ(api.Post(route).Refusal(), "400 invalid session_id");
  }
  const int64_t task = db_.InsertTask({{"task_key", key_}, {"status", "running"}});
  const test::Daemon registered({.Argv = {agent_.Path()}});
  agent_.AwaitCalls(1);
  claude_.Register(session_, {{"sessionId", session_}, {"pid", registered.ID()}});
  db_.Exec("ALTER TABLE pgqueuer RENAME COLUMN payload TO gone");
  EXPECT_EQ(api.Post(fmt::format("/internal/sessions/{}/stop?task_id={}", session_, task)).JSON(),
            (json::Object{{"ok", true}, {"session_id", session_}}));
  EXPECT_TRUE(log_.Contains("session stop: the task's cancel was not recorded")) << log_.Text();
  EXPECT_TRUE(log_.Contains("could not cancel the queued job: ")) << log_.Text();
  EXPECT_TRUE(test::Eventually([&] { return !registered.Running(); }));
  EXPECT_EQ(db_.Get<std::string>("SELECT status FROM tasks WHERE id = $1", task), "running");

  const test::ApiClient bare = ServeWithoutDatabase(Register);
  EXPECT_EQ(bare.Post("/internal/sessions/" + session_ + "/stop").Status, 200);
}

}  // namespace
}  // namespace qv::api::sessions
