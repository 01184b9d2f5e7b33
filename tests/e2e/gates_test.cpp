#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "support/api_client.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

struct Breach {
  std::string Name;
  Script Work;
  std::string Violation;  // As the task log lists it: kind, ":" and path.
};

void PrintTo(const Breach& breach, std::ostream* out) { *out << breach.Name; }

class PreflightUnixTest : public TaskFixture, public ::testing::WithParamInterface<Breach> {};

TEST_P(PreflightUnixTest, AHardViolationDeliversNothing) {
  const Breach& breach = GetParam();
  agent_.Once(kAttempt, Script(breach.Work).ClaudeSucceeds("Done."));
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}, {"title", "Change"}, {"git_flow", "branch"}});
  EXPECT_EQ(worker_.StatusOf(task), "failed") << TaskLog(task);
  EXPECT_THAT(TaskLog(task), HasSubstr("[pr_preflight] FAIL — "));
  EXPECT_THAT(TaskLog(task), HasSubstr(breach.Violation));
  EXPECT_THAT(EventTypes(task), Contains("pr_preflight_fail"));
  EXPECT_THAT(EventTypes(task), Not(Contains("pr_preflight_pass")));
  EXPECT_FALSE(host_.Origin().HasRef(BranchOf(task)));
  EXPECT_TRUE(host_.PullRequests().empty());
}

const std::string kGatesToken = "ghp_" + std::string(36, 'q');

INSTANTIATE_TEST_SUITE_P(
    Each, PreflightUnixTest,
    ::testing::Values(Breach{"forbidden_name", Script().Write(".env", "A=1\n"), "secret_leak:.env"},
                      Breach{"oversize_file", Script().Write("big.txt", std::string(1'000'001, 'x')),
                             "oversize_file:big.txt"},
                      Breach{"secret_in_added_line",
                             Script().Write("config.py", "++ token = '" + kGatesToken + "'\n"),
                             "secret_leak:config.py"},
                      Breach{"wrong_author",
                             Script()
                                 .Write("a.txt", "a\n")
                                 .Run({"git", "add", "a.txt"})
                                 .Run({"git", "-c", "user.name=Intruder", "-c",
                                       "user.email=intruder@example.test", "commit", "-q", "-m", "mine"}),
                             "bad_author:"}),
    ::testing::PrintToStringParamName());

class GatesUnixTest : public TaskFixture {};

// With no checks to run, the delivery onto the default branch reads what it lands with beside the preflight;
// a refusal still leaves the remote as it was.
TEST_F(GatesUnixTest, AHardViolationPushesNothingOntoTheDefaultBranch) {
  const std::string start = host_.Origin().Rev("main");
  agent_.Once(kAttempt, Script().Write(".env", "A=1\n").ClaudeSucceeds("Done."));
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}, {"title", "Change"}, {"git_flow", "commit"}});
  EXPECT_EQ(worker_.StatusOf(task), "failed") << TaskLog(task);
  EXPECT_THAT(TaskLog(task), HasSubstr("[pr_preflight] FAIL — secret_leak:.env"));
  EXPECT_EQ(host_.Origin().Rev("main"), start);
  EXPECT_THAT(EventTypes(task), Not(Contains("patches_generated")));
}

TEST_F(GatesUnixTest, APatchExportAppliesWithGitAm) {
  agent_.Once(kAttempt, Greets());
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}, {"title", "Greet"}, {"git_flow", "patch"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  EXPECT_THAT(EventTypes(task), Contains("patches_generated"));

  const ApiResponse listed = worker_.Api().Get(fmt::format("/internal/tasks/{}/patches", task.Key));
  ASSERT_EQ(listed.Status, 200) << listed.Body;
  EXPECT_EQ(listed.JSON()["files"][0]["filename"], "combined.mbox");
  const ApiResponse mbox =
      worker_.Api().Get(fmt::format("/internal/tasks/{}/patches/file/combined.mbox", task.Key));
  ASSERT_EQ(mbox.Status, 200) << mbox.Body;

  const GitRepo elsewhere = host_.Origin().Clone();
  elsewhere.Write("incoming.mbox", mbox.Body);
  elsewhere.Git({"am", "-q", "incoming.mbox"});
  EXPECT_EQ(elsewhere.Read("greeting.txt"), "hello");
  EXPECT_THAT(elsewhere.Subjects("HEAD~1..HEAD"), ElementsAre(EndsWith("Greet")));
}

TEST_F(GatesUnixTest, AWallClockCapStopsTheNextAttempt) {
  agent_.Always(kAttempt, Script()
                              .Write("greeting.txt", "hello")
                              .Sleep(std::chrono::milliseconds(1100))
                              .ClaudeSucceeds("Tried."));
  const int64_t repo = AddHostedRepo({{"test_cmd", "false"}, {"max_retries", 3}});
  const FiledTask task = RunTask({{"repo_id", repo}, {"title", "Greet"}, {"max_wall_seconds", 1}});
  EXPECT_EQ(worker_.StatusOf(task), "failed") << TaskLog(task);
  EXPECT_THAT(EventTypes(task), Contains("budget_exceeded"));
  EXPECT_THAT(TaskLog(task), HasSubstr("exceeded budget 1s"));
  EXPECT_EQ(Runs(task).size(), 1u) << TaskLog(task);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

TEST_F(GatesUnixTest, AHiddenValueThatTheBrokerWroteIntoTheWorktreeIsNotDelivered) {
  const ApiResponse stored = worker_.Api().Post(
      "/internal/vault/secrets",
      R"({"name": "DEPLOY_TOKEN", "value": "broker-only-value-4242", "metadata": {"ai_exposure": "hidden"}})");
  ASSERT_EQ(stored.Status, 200) << stored.Body;
  const std::string command =
      R"(curl -s -X POST "$WORKER_URL/internal/tasks/$TASK_KEY/secret-exec" -H "X-Secret-Token: $AGENT_SECRET_TOKEN" )"
      R"(-H 'content-type: application/json' -d '{"argv":["sh","-c","echo \"$DEPLOY_TOKEN\" > leaked.txt"]}')";
  agent_.Once(kAttempt, Script().Run({"sh", "-c", command}).ClaudeSucceeds("Done."));
  const int64_t repo = AddHostedRepo({{"allowed_secret_refs", json::Array{"global/DEPLOY_TOKEN"}}});
  const FiledTask task =
      RunTask({{"repo_id", repo}, {"title", "Deploy"}, {"secret_refs", json::Array{"global/DEPLOY_TOKEN"}}});
  EXPECT_EQ(worker_.StatusOf(task), "failed") << TaskLog(task);
  EXPECT_THAT(TaskLog(task), HasSubstr("secret_leak:leaked.txt"));
  EXPECT_THAT(TaskLog(task), Not(HasSubstr("broker-only-value-4242")));
  EXPECT_FALSE(host_.Origin().HasRef(BranchOf(task)));
}

}  // namespace
}  // namespace qv::test
