#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/collections.h"
#include "base/json.h"
#include "base/text.h"
#include "gitops/testing.h"
#include "platform/proc/env.h"
#include "platform/proc/proc.h"
#include "runner/pi/testing.h"
#include "support/eventually.h"
#include "support/programs.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::Script;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(RotationUnixTest, AParkedJobIsDeferredAndResumesOnItsLastStepInThatStepsBillingMode) {
  test::GitHost host;
  test::Worker worker({.WithWeb = true});
  const test::Database& db = worker.DB();
  db.SetSetting("agent_vendors", json::Raw{R"({"pi": {"active": true}})"});
  // The scripted agent that stands in for Pi records its calls in its own folder, which Pi's sandbox keeps
  // read-only.
  db.SetSetting("pi_sandbox", "off");
  db.SetSetting("pi_endpoints", json::Raw{R"([{"id": "e", "base_url": "http://e.invalid"}])"});
  worker.Agent()
      .Always({.Contains = "--help"}, Script())
      .Once(
          {.Program = "claude", .Contains = "Retrieved context"},
          Script().Write("first.txt", "half").Print("usage limit reached, try again in 10 minutes\n").Hang())
      .Once({.Program = "pi"},
            test::PiSettles(test::PiStarts(), "", "quota exceeded, try again in 20 minutes"))
      .Once({.Program = "pi"}, test::PiSettles(test::PiStarts().Write("second.txt", "rest"), "Done."))
      .Always(Script().ClaudeSucceeds());

  const test::FiledTask task = worker.FileTask(
      {{"repo_id", db.InsertRepo(host.RepoColumns())}, {"claude_mode", "max"}, {"max_turns", 7}});
  db.Exec("UPDATE tasks SET rotation_profile_id = NULL, backup_vendor = 'pi', backup_model = 'e/m'");
  worker.Enqueue(task);

  worker.AwaitLog("Job deferred by its run");
  ASSERT_TRUE(test::Eventually([&] { return db.Count("pgqueuer WHERE status = 'queued'") == 1; }));
  EXPECT_EQ(db.Count("pgqueuer WHERE execute_after - NOW() BETWEEN '5 minutes' AND '10 minutes'"), 1);
  EXPECT_EQ(db.Get<std::string>("SELECT convert_from(payload, 'UTF8') FROM pgqueuer"),
            fmt::format(R"({{"taskId":{},"claudeMode":"api","maxTurns":7}})", task.ID));
  EXPECT_EQ(worker.StatusOf(task), "queued");

  // The cool-downs pass while the worker is down, so that its own poll cannot take the job as it stops.
  ASSERT_EQ(worker.Stop(), 0) << worker.Log();
  db.Exec("DELETE FROM model_health");
  db.Exec("UPDATE pgqueuer SET execute_after = NOW()");
  worker.Start();
  worker.AwaitStatus(task, "test");

  EXPECT_THAT(
      db.All<std::string>("SELECT concat_ws(' ', vendor, billing, status) FROM task_runs ORDER BY id"),
      ElementsAre("anthropic max failed", "pi api failed", "pi api success"));
  const std::string branch = "agent/" + ToLower(task.Key);
  EXPECT_EQ(host.Origin().Show(branch, "first.txt"), "half");
  EXPECT_EQ(host.Origin().Show(branch, "second.txt"), "rest");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(RotationUnixTest, ACoolingModelIsSkippedByTheNextRun) {
  test::GitHost host;
  test::Worker worker({.WithWeb = true});
  const test::Database& db = worker.DB();
  db.SetSetting("agent_vendors", json::Raw{R"({"pi": {"active": true}})"});
  // The scripted agent that stands in for Pi records its calls in its own folder, which Pi's sandbox keeps
  // read-only.
  db.SetSetting("pi_sandbox", "off");
  db.SetSetting("pi_endpoints", json::Raw{R"([{"id": "e", "base_url": "http://e.invalid"}])"});
  worker.Agent()
      .Always({.Contains = "--help"}, Script())
      .Once({.Program = "pi"}, test::PiSettles(test::PiStarts().Write("done.txt", "yes"), "Done."))
      .Always(Script().ClaudeSucceeds());

  const test::FiledTask task = worker.FileTask({{"repo_id", db.InsertRepo(host.RepoColumns())},
                                                {"claude_mode", "max"},
                                                {"claude_model", "claude-sonnet-4-6"}});
  db.Exec("UPDATE tasks SET rotation_profile_id = NULL, backup_vendor = 'pi', backup_model = 'e/m'");
  db.Exec(
      "INSERT INTO model_health (vendor, model, billing, cooling_until, reason, hits) "
      "VALUES ('anthropic', 'claude-sonnet-4-6', 'max', NOW() + interval '1 hour', 'quota', 1)");
  worker.Enqueue(task);
  worker.AwaitStatus(task, "test");

  EXPECT_THAT(db.All<std::string>("SELECT concat_ws(' ', vendor, status) FROM task_runs ORDER BY id"),
              ElementsAre("pi success"));
  EXPECT_TRUE(worker.Agent().Calls({.Program = "claude", .Contains = "Retrieved context"}).empty());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A key that the provider refused, as Claude Code reports it.
test::Script RefusesTheKey() {
  return Script().ClaudeAnswers({.Result = "Invalid API key · Fix external API key",
                                 .Subtype = "success",
                                 .IsError = true,
                                 .CostUSD = 0,
                                 .NumTurns = 0,
                                 .InputTokens = 0,
                                 .OutputTokens = 0});
}

class RefusedKeyUnixTest : public ::testing::Test {
 protected:
  RefusedKeyUnixTest() {
    worker_.Agent()
        .Always({.Contains = "--help"}, Script())
        .Once({.Program = "claude", .Contains = "Retrieved context"}, RefusesTheKey())
        .Always(Script().Write("done.txt", "yes").ClaudeSucceeds());
    StoreKey("sk-ant-revoked-0000");
  }

  void StoreKey(std::string_view value) const {
    const json::Object body{{"ref", "global/ANTHROPIC_API_KEY"}, {"value", std::string(value)}};
    ASSERT_EQ(worker_.Api().Post("/internal/vault/secrets", json::Encode(body)).Status, 200);
  }

  // Stores the key as `quorvantelisk-admin vault set` does, and gives what it printed.
  std::string StoreKeyWithTheAdminTool(std::string_view value) const {
    proc::Env env = proc::Env::Current();
    env.Set("HOME", worker_.Home().Path());
    env.Set("QUORVANTELISK_ROOT", worker_.Root().Path());
    const proc::Output stored = test::Must(proc::Run(
        Context::Background().WithTimeout(60s),
        {test::ProgramPath("quorvantelisk-admin"), "vault", "set", "global/ANTHROPIC_API_KEY", "--stdin"},
        {.WorkDir = worker_.Root().Path(), .Env = env, .Stdin = std::string(value) + "\n"}));
    EXPECT_EQ(stored.ExitCode, 0) << stored.Stdout << stored.Stderr;
    return stored.Stdout;
  }

  int64_t RefusalsCooling() const {
    return db_.Count("model_health WHERE reason = 'api_key_rejected' AND cooling_until > NOW()");
  }

  // Files a task billed by key and waits until the refusal has parked it.
  test::FiledTask ParkedByTheRefusal() const {
    const test::FiledTask task =
        worker_.FileTask({{"repo_id", repo_}, {"claude_mode", "api"}, {"claude_model", "claude-sonnet-4-6"}});
    db_.Exec("UPDATE tasks SET rotation_profile_id = NULL WHERE id = $1", task.ID);
    worker_.Enqueue(task);
    EXPECT_TRUE(test::Eventually([&] {
      return db_.Count(
                 "pgqueuer WHERE status = 'queued' AND execute_after > NOW() + interval '25 minutes'") == 1;
    })) << worker_.Log();
    EXPECT_EQ(worker_.StatusOf(task), "queued");
    EXPECT_EQ(db_.Count("model_health WHERE reason = 'api_key_rejected' AND cooling_until > NOW()"), 1);
    return task;
  }

  // The key that each of the task's runs of the agent was given.
  std::vector<std::string> KeysGiven() {
    std::vector<std::string> keys;
    for (const test::AgentCall& call :
         worker_.Agent().Calls({.Program = "claude", .Contains = "Retrieved context"})) {
      keys.push_back(FindOr(call.Env, std::string("ANTHROPIC_API_KEY")));
    }
    return keys;
  }

  test::GitHost host_;
  test::Worker worker_{{.WithWeb = true}};
  const test::Database& db_ = worker_.DB();
  const int64_t repo_ = db_.InsertRepo(host_.RepoColumns());
};

TEST_F(RefusedKeyUnixTest, AKeyStoredOnTheSecretsRouteEndsTheCooldownAndTheParkedTaskRunsAtOnce) {
  const test::FiledTask task = ParkedByTheRefusal();
  EXPECT_THAT(worker_.Root().Read(fmt::format("logs/{}.log", task.Key)),
              HasSubstr("Fix ANTHROPIC_API_KEY in Secrets and retry."));

  StoreKey("sk-ant-working-0000");
  ASSERT_TRUE(test::Eventually([&] { return worker_.StatusOf(task) == "test"; }, 30s))
      << worker_.StatusOf(task) << worker_.Log();
  EXPECT_THAT(KeysGiven(), ElementsAre("sk-ant-revoked-0000", "sk-ant-working-0000"));
  // The task waited moments, not the half hour of its parking.
  EXPECT_LT(db_.Get<int64_t>("SELECT quota_wait_s FROM tasks WHERE id = $1", task.ID), 60);
  EXPECT_EQ(db_.Count("model_health WHERE cooling_until > NOW()"), 0);

  // Any other cool-down stays as it was.
  db_.Exec(
      "INSERT INTO model_health (vendor, model, billing, cooling_until, reason, hits) "
      "VALUES ('anthropic', 'claude-opus-5', 'api', NOW() + interval '1 hour', 'quota_exhausted', 1)");
  StoreKey("sk-ant-working-0001");
  EXPECT_EQ(db_.Count("model_health WHERE cooling_until > NOW()"), 1);
}

TEST_F(RefusedKeyUnixTest, AKeyStoredWithTheAdminToolServesTheParkedTaskAtOnce) {
  const test::FiledTask task = ParkedByTheRefusal();
  EXPECT_THAT(StoreKeyWithTheAdminTool("sk-ant-working-0000"),
              HasSubstr("ANTHROPIC_API_KEY had been refused: 1 model(s) no longer cool down, "
                        "and 1 parked task(s) run now\n"));

  ASSERT_TRUE(test::Eventually([&] { return worker_.StatusOf(task) == "test"; }, 30s))
      << worker_.StatusOf(task) << worker_.Log();
  // The worker read the key that the other program stored.
  EXPECT_THAT(KeysGiven(), ElementsAre("sk-ant-revoked-0000", "sk-ant-working-0000"));
}

TEST_F(RefusedKeyUnixTest, AKeyFromTheWorkersEnvFileIsFixedThereAndServesOnceTheWorkerStartsAgain) {
  // The .env outranks the store, which holds another key.
  worker_.Configure({{"ANTHROPIC_API_KEY", "sk-ant-revoked-0001"}});
  worker_.Restart();
  const test::FiledTask task = ParkedByTheRefusal();
  EXPECT_THAT(
      worker_.Root().Read(fmt::format("logs/{}.log", task.Key)),
      HasSubstr("Fix ANTHROPIC_API_KEY in Secrets and retry. Here, the key came from the worker's .env (" +
                worker_.Root().Path(".env") +
                "), which outranks the secrets store: fix its ANTHROPIC_API_KEY line there and start "
                "the worker again."));

  // A key stored in the store is not the one that the runs get, so the refusal stands.
  StoreKey("sk-ant-working-0000");
  EXPECT_THAT(StoreKeyWithTheAdminTool("sk-ant-working-0000"),
              HasSubstr("ANTHROPIC_API_KEY is set in " + worker_.Root().Path(".env") +
                        ", which outranks the secrets store: the worker goes on using that line, so no "
                        "cool-down of a refused key ends — fix the line there and start the worker again\n"));
  EXPECT_EQ(RefusalsCooling(), 1) << worker_.Log();
  // A start with the key that was refused ends nothing either.
  worker_.Restart();
  EXPECT_EQ(RefusalsCooling(), 1) << worker_.Log();
  EXPECT_EQ(worker_.StatusOf(task), "queued");

  worker_.Configure({{"ANTHROPIC_API_KEY", "sk-ant-working-0001"}});
  worker_.Restart();
  ASSERT_TRUE(test::Eventually([&] { return worker_.StatusOf(task) == "test"; }, 30s))
      << worker_.StatusOf(task) << worker_.Log();
  EXPECT_THAT(KeysGiven(), ElementsAre("sk-ant-revoked-0001", "sk-ant-working-0001"));
  EXPECT_LT(db_.Get<int64_t>("SELECT quota_wait_s FROM tasks WHERE id = $1", task.ID), 60);
}

}  // namespace
}  // namespace qv
