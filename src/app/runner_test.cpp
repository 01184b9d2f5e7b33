/*
 * Exercises the wiring against a test database and a vault: a task's granted secrets reach its
 * environment, session texts are masked, and the hooks from StartRunner move a task through its
 * states. The tests take their seams from Wire() or hand in a Wiring that holds a watcher of their
 * own.
 */
#include "app/runner.h"

#include <gmock/gmock.h>

#include "app/wiring.h"
#include "platform/config/config.h"
#include "runner/core/free.h"
#include "runner/testing.h"
#include "sessions/redact.h"

namespace qv::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

class RunnerWiringTest : public test::RunnerFixture {
 protected:
  // The pool comes from the fixture's base, which is destroyed after worker_, so it is still there
  // when the worker's destructor runs Close.
  RunnerWiringTest() {
    worker_.Settings = config::Current();
    worker_.Pool = &db_.Pool();
  }

  Worker worker_{log_.Logger()};
};

TEST_F(RunnerWiringTest, TasksGetTheirGrantedSecretsFromTheVault) {
  vault_.Put("global/DEPLOY_KEY", "s3cr3t-value");
  // The reference stands both in the repository's allowed list and in the task's own. The variable
  // is named by the part after the slash, so global/DEPLOY_KEY arrives as DEPLOY_KEY.
  const int64_t repo = db_.InsertRepo({{"allowed_secret_refs", json::Array{"global/DEPLOY_KEY"}}});
  const int64_t task = db_.InsertTask({{"repo_id", repo}, {"secret_refs", json::Array{"global/DEPLOY_KEY"}}});
  EXPECT_THAT(Wire().RunnerCaps.SeamSet.Env->SecretEnv(ctx_, runner_, task, repo),
              ElementsAre(Pair("DEPLOY_KEY", "s3cr3t-value")));
}

// The session browser's default masks only the vault's values; the worker's also masks what looks like a
// token.
TEST_F(RunnerWiringTest, TheSessionRedactorMasksTheVaultAndTokenShapes) {
  vault_.Put("global/DEPLOY_KEY", "s3cr3t-value");
  // This has the shape of a token but is not put in the vault, so only masking by shape can catch
  // it.
  const std::string token = "ghp_" + std::string(36, 'a');
  const std::string text = "key s3cr3t-value and " + token;
  EXPECT_THAT(sessions::KnownValues().Redact(text).Text, HasSubstr(token));
  const sessions::Redaction masked = Wire().SessionRedactor->Redact(text);
  EXPECT_THAT(masked.Text, Not(HasSubstr(token)));
  EXPECT_THAT(masked.Text, Not(HasSubstr("s3cr3t-value")));
  EXPECT_THAT(masked.Rules, Contains("vault"));
  EXPECT_EQ(Wire().SessionRedactor->Redact("nothing here").Rules, std::vector<std::string>{});
}

TEST_F(RunnerWiringTest, HooksAdmitReclaimFailAndRelease) {
  const queue::Hooks hooks = StartRunner(worker_, Wire());
  const int64_t task = db_.InsertTask({{"repo_id", db_.InsertRepo({{"provider", "local"}})}});

  // Gate takes the task to running and ReclaimTask back to queued, which lets the second Gate
  // below admit it again.
  hooks.Gate(ctx_, task);
  EXPECT_EQ(StatusOf(task), "running");
  hooks.ReclaimTask(ctx_, task);
  EXPECT_EQ(StatusOf(task), "queued");

  hooks.Gate(ctx_, task);
  // FailTask marks the task's run as well as the task, so there must be a run row to carry the
  // status and the error text.
  db_.Insert("task_runs", {{"task_id", task}});
  hooks.FailTask(ctx_, task, "crashed");
  EXPECT_EQ(db_.Count("task_runs WHERE status = 'failed' AND error_log = 'crashed'"), 1);
  EXPECT_EQ(StatusOf(task), "failed");
  EXPECT_EQ(db_.Count("repo_locks"), 1);
  // It is Finished, not FailTask, that releases the repository's lock.
  hooks.Finished(ctx_, task);
  EXPECT_EQ(db_.Count("repo_locks"), 0);
}

TEST_F(RunnerWiringTest, WatchesAreResumedAndStopped) {
  struct Watcher : runner::Free {
    void ResumeWatches(const Context&, const runner::Runner&) override { Resumed = true; }
    void StopWatches(Duration grace) override { Grace = grace; }
    bool Resumed = false;
    Duration Grace{};
  };
  const auto watcher = std::make_shared<Watcher>();
  // The watches are resumed as part of the start, and Close later hands StopWatches a grace of 20
  // seconds.
  StartRunner(worker_, {.RunnerCaps = {.Watch = watcher}});
  worker_.Close();
  EXPECT_TRUE(watcher->Resumed);
  EXPECT_EQ(watcher->Grace, 20s);
}

}  // namespace
}  // namespace qv::app
