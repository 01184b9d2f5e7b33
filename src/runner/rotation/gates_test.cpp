/*
 * Runs the gates against the fixture's database, settings and captured notices, and checks the
 * status, events and log lines that a refusal leaves or, for a cancelled task, does not leave.
 * APIAuthFailure is tested on results alone, without the fixture.
 */
#include "runner/rotation/gates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "runner/testing.h"

namespace qv::runner {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

class GatesTest : public test::RunnerFixture {
 protected:
  // Each call inserts a new row, but all share the key AB-1 and so one task log. The vendor is set
  // only in the returned TaskRow, not in the row stored.
  TaskRow Task(std::string vendor, std::string_view status = "running") {
    return {.ID = db_.InsertTask({{"status", status}}), .TaskKey = "AB-1", .AgentVendor = std::move(vendor)};
  }
};

TEST_F(GatesTest, ATaskThatCannotPayIsBlocked) {
  const TaskRow task = Task("");
  // The mode is trimmed and lower-cased, and "max" needs no key. An empty mode counts as "api",
  // which the event's claude_mode shows further down.
  EXPECT_EQ(BillingGate(ctx_, runner_, task, "m", " MAX "), "max");
  EXPECT_EQ(BillingGate(ctx_, runner_, task, "m", ""), std::nullopt);
  EXPECT_EQ(StatusOf(task.ID), "blocked");
  EXPECT_THAT(EventTypes(task.ID), ElementsAre("max_mode_blocked", "status_change"));
  const json::Value event = Events(task.ID, "max_mode_blocked").at(0);
  EXPECT_EQ(event["code"], "api_key_required");
  EXPECT_EQ(event["claude_mode"], "api");
  EXPECT_THAT(notices_->Texts(),
              ElementsAre(StartsWith("⛔ *AB-1* blocked\nAPI billing selected but no Anthropic")));

  // The task is still marked blocked, but the gate looks at the key and not at the status. The key
  // does not help Pi, which is refused in "max".
  config_.Set("ANTHROPIC_API_KEY", "a-key");
  EXPECT_EQ(BillingGate(ctx_, runner_, task, "m", "api"), "api");
  EXPECT_EQ(BillingGate(ctx_, runner_, Task("pi"), "p/m", "max"), std::nullopt);
}

TEST_F(GatesTest, AVendorThatIsOffOrIncompleteFailsTheTask) {
  EXPECT_TRUE(VendorGate(ctx_, runner_, Task("")));
  const TaskRow task = Task("pi");
  EXPECT_FALSE(VendorGate(ctx_, runner_, task));
  EXPECT_EQ(StatusOf(task.ID), "failed");
  EXPECT_THAT(EventTypes(task.ID), ElementsAre("error", "status_change"));

  // With Pi switched on, the refusal moves on to the next check, the packages.
  db_.SetSetting("agent_vendors", json::Object{{"pi", json::Object{{"active", true}}}});
  db_.SetSetting("pi_packages", json::Array{json::Object{{"source", "npm:tool@1.0.0"}, {"enabled", true}}});
  EXPECT_FALSE(VendorGate(ctx_, runner_, Task("pi")));
  EXPECT_THAT(
      notices_->Texts(),
      ElementsAre("⛔ *AB-1* failed\nvendor_disabled: Pi is switched off in Settings → Vendors; here, in "
                  "the setting `agent_vendors`",
                  StartsWith("⛔ *AB-1* failed\npi_package_missing: ")));
}

TEST_F(GatesTest, ACancelledTaskIsRefusedInSilence) {
  const TaskRow task = Task("pi", "cancelled");
  EXPECT_FALSE(VendorGate(ctx_, runner_, task));
  EXPECT_FALSE(BillingGate(ctx_, runner_, task, "p/m", "max"));
  EXPECT_EQ(StatusOf(task.ID), "cancelled");
  EXPECT_THAT(EventTypes(task.ID), ElementsAre());
  EXPECT_EQ(notices_->Count(), 0u);
}

TEST_F(GatesTest, EachStepIsJudgedInItsOwnBillingMode) {
  const TaskRow task = Task("pi");
  const TaskLog log = TaskLog::Open(runner_.Log, task.TaskKey);
  EXPECT_TRUE(VendorEnabled(ctx_, runner_, task, log, "pi", "reviewer"));
  // An API step passes here without a key being set, and a "max" step of OpenAI needs none; the
  // log stays empty because only refusals are written.
  EXPECT_TRUE(VendorBillable(ctx_, runner_, task, log, {"pi", "keyless/m", "api"}));
  EXPECT_TRUE(VendorBillable(ctx_, runner_, task, log, {"openai", "m", "max"}));
  EXPECT_EQ(TaskLogOf("AB-1"), "");

  // The same vendor is refused once it is not the task's own.
  EXPECT_FALSE(VendorEnabled(ctx_, runner_, Task(""), log, "pi", "reviewer"));
  EXPECT_FALSE(VendorBillable(ctx_, runner_, task, log, {"pi", "keyless/m", "max"}));
  EXPECT_FALSE(VendorBillable(ctx_, runner_, task, log, {"openai", "m", "api"}));
  EXPECT_THAT(Lines(TaskLogOf("AB-1")),
              ElementsAre("[vendors] reviewer pi skipped: not active in Settings → Vendors; here, in the "
                          "setting `agent_vendors`",
                          HasSubstr("a subscription run cannot move to Pi"),
                          HasSubstr("openai skipped: no OpenAI API key is configured")));
}

TEST(APIAuthFailureTest, AnAgentThatOnlyTalksOfKeysIsNotStopped) {
  const std::string text = "Invalid API key";
  EXPECT_TRUE(APIAuthFailure("openai", {.NumTurns = 3, .Errors = {"x", text}}));
  // For OpenAI the answer and the raw output do not count, even with no turns; for Anthropic the
  // same raw output does.
  EXPECT_FALSE(APIAuthFailure("openai", {.Result = text, .RawOutput = text}));
  EXPECT_TRUE(APIAuthFailure("anthropic", {.RawOutput = text}));
  EXPECT_TRUE(APIAuthFailure("anthropic", {.Result = text, .NumTurns = 3, .IsError = true}));
  EXPECT_FALSE(APIAuthFailure("anthropic", {.Result = text, .NumTurns = 3}));
  EXPECT_FALSE(APIAuthFailure("anthropic", {.NumTurns = 3, .RawOutput = text, .IsError = true}));
}

}  // namespace
}  // namespace qv::runner
