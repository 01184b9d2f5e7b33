#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "gitops/testing.h"
#include "runner/pi/testing.h"
#include "support/eventually.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::Script;
using ::testing::ElementsAre;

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
