/*
 * Takes one gated action through its whole life: raised by a call during the agent's run, listed
 * in the inbox, approved, and reported to the agent in a second run. The test itself plays both
 * the agent's call to the gate and the operator's answer. Signals keep the first run open while
 * the decision is raised, and the waits for an idle worker separate the end of each run from the
 * checks on it.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "support/eventually.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;

class SideEffectDecisionUnixTest : public TaskFixture {};

// The agent asks before it sends; the run ends suspended, the operator approves in the inbox, and the task
// resumes with the verdict in its prompt.
TEST_F(SideEffectDecisionUnixTest, ARaisedDecisionIsListedApprovedAndTheTaskResumes) {
  db_.SetSetting("side_effect_gate", true);
  // The first run uses up this script, and the resumed run falls through to the one set with
  // Always. AwaitRelease keeps the run from ending before the gate has been called.
  agent_.Once(kAttempt,
              Script().Signal("asking").AwaitRelease("answered").ClaudeSucceeds("Waiting for approval."));
  agent_.Always(kAttempt, Script().Write("sent.txt", "sent").ClaudeSucceeds("Sent."));
  const FiledTask task =
      worker_.Submit({{"repo_id", AddHostedRepo()}, {"title", "Apply for the job"}, {"git_flow", "commit"}});
  agent_.AwaitSignal("asking");

  // The gate answers without the API token, whereas resolving the decision without it gives 401
  // further down.
  const ApiResponse raised = worker_.Api().WithoutToken().Post(
      fmt::format("/internal/tasks/{}/gate", task.Key),
      R"({"action": "send the cover letter email to the recruiter", "payload": {"to": "hr@example.test"}})");
  ASSERT_EQ(raised.Status, 200) << raised.Body;
  EXPECT_EQ(raised.JSON()["decision"].String(), "blocked");
  EXPECT_EQ(raised.JSON()["kind"].String(), "send_message");
  EXPECT_EQ(raised.JSON()["resume_token"].String().size(), 22U);
  agent_.Release("answered");

  ASSERT_TRUE(Eventually([&] {
    return !db_.Get<std::string>("SELECT coalesce(suspended_reason, '') FROM tasks WHERE id = $1", task.ID)
                .empty();
  })) << TaskLog(task);
  AwaitIdle();
  EXPECT_EQ(worker_.StatusOf(task), "pending");
  const json::Value inbox = worker_.Api().Get("/internal/decisions").JSON();
  ASSERT_EQ(inbox["decisions"].Items().size(), 1U) << json::Encode(inbox);
  const json::Value& open = inbox["decisions"][0];
  EXPECT_EQ(open["task_key"].String(), task.Key);
  EXPECT_EQ(open["title"].String(), "Apply for the job");
  EXPECT_EQ(open["payload"]["to"].String(), "hr@example.test");
  // The token was handed to the caller of the gate, and the inbox must not show it.
  EXPECT_FALSE(open.Has("resume_token"));
  const std::string resolve = fmt::format("/internal/decisions/{}/resolve", open["id"].Int());

  EXPECT_EQ(worker_.Api().WithoutToken().Post(resolve, R"({"decision": "approve"})").Status, 401);
  const json::Value resolved =
      worker_.Api().Post(resolve, R"({"decision": "approve", "comment": "Go ahead."})").JSON();
  EXPECT_EQ(resolved["ok"], json::Value(true)) << json::Encode(resolved);
  EXPECT_EQ(resolved["enqueued"], json::Value(true));

  worker_.AwaitStatus(task, "test");
  AwaitIdle();
  const std::vector<AgentCall> attempts = agent_.Calls(kAttempt);
  ASSERT_EQ(attempts.size(), 2U);
  EXPECT_THAT(attempts[1].Text(), HasSubstr("Your gated **send_message** action was APPROVED. Go ahead."));
  EXPECT_EQ(host_.Origin().Show("main", "sent.txt"), "sent");
  EXPECT_EQ(worker_.Api().Get("/internal/decisions").JSON()["decisions"].Items().size(), 0U);
  // A decision is settled once: the late rejection changes nothing and is told of the earlier
  // approval.
  EXPECT_EQ(worker_.Api().Post(resolve, R"({"decision": "reject"})").JSON()["reason"].String(),
            "decision already approved");
}

}  // namespace
}  // namespace qv::test
