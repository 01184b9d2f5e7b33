/*
 * Checks the rotation decisions, the step plans and the handover text with fixed times and literal
 * values. Several expectations rest on the defaults of RotationConfig, so changing a default there
 * also changes numbers here. The handover test installs a secret for its own scope to see it
 * redacted.
 */
#include "runner/rotation/decisions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/vendors/models.h"
#include "base/collections.h"
#include "base/text.h"
#include "runner/rotation/handover.h"
#include "runner/rotation/steps.h"
#include "support/scoped_env.h"
#include "vault/testing.h"

namespace qv::runner {
namespace {

using testing::ElementsAre;
using testing::EndsWith;

constexpr Time kNow{1'800'000'000s};

TEST(RotationConfigTest, AnUnusableValueLeavesTheDefault) {
  test::ScopedEnv env("ROTATION_SHORT_RETRY_S", "0");
  env.Set("ROTATION_SHORT_JITTER_S", "0");
  env.Set("ROTATION_MAX_WAIT_S", " 20 ");
  env.Set("ROTATION_PARK_CAP_S", "1.5");
  env.Set("ROTATION_HANDOVER_CAP_BYTES", "-1");
  // Zero is usable for the jitter but not for the retry pause, and the padding of " 20 " is
  // trimmed. The fraction and the negative number leave their defaults as well.
  EXPECT_EQ(RotationConfigFromEnv(), (RotationConfig{.ShortJitter = 0s, .MaxWait = 20s}));
}

TEST(DecideRotationTest, OnlyTheFirstRateLimitOfAStepIsRetried) {
  const auto pause = [](const RotationConfig& config, Duration jitter) {
    const RotationDecision decision =
        DecideRotation(FailureClass::kTransient, {}, config, kNow, false, jitter);
    EXPECT_EQ(decision.Action, RotationDecision::Kind::kRetrySame);
    return decision.Wait;
  };
  // The default pause is 25s with a jitter of at most 5s either way, so 2s gives 27s and -1h gives
  // only 20s. With a 1s pause, -5s would end at -4s and is raised to zero.
  EXPECT_EQ(pause({}, 2s), 27s);
  EXPECT_EQ(pause({}, -1h), 20s);
  EXPECT_EQ(pause({.ShortRetry = 1s}, -5s), 0s);
  EXPECT_EQ(pause({.MaxWait = 10s}, 0s), 10s);

  using enum FailureClass;
  const struct {
    FailureClass Failure;
    std::optional<Time> Reset, Until;
  } cases[] = {
      {kTransient, kNow + 1h, kNow + 2min},
      {kQuotaExhausted, kNow + 10min, kNow + 10min},
      {kQuotaExhausted, kNow, kNow + 30min},
      {kQuotaExhausted, {}, kNow + 30min},
      {kAPIKeyRejected, {}, kNow + 1h},
      {kInfrastructureError, {}, kNow + 1h},
      {kContextOverflow, {}, {}},
  };
  // Passing true for short_retried makes kTransient switch too; its reset an hour away is ignored
  // for the two-minute cool-down.
  for (const auto& c : cases) {
    EXPECT_EQ(DecideRotation(c.Failure, c.Reset, {.KeyCooldown = 1h}, kNow, true, 0s),
              RotationDecision{.CoolingUntil = c.Until})
        << FailureName(c.Failure);
  }
}

TEST(ParkDecisionTest, ParksForAtLeastASecondAndUpToTheCap) {
  EXPECT_EQ(ParkDecision(0s, std::nullopt, kNow, {}), std::nullopt);
  EXPECT_EQ(ParkDecision(0s, kNow - 1h, kNow, {}), 1s);
  EXPECT_EQ(ParkDecision(21000s, kNow + 600s, kNow, {}), 600s);
  EXPECT_EQ(ParkDecision(21000s, kNow + 601s, kNow, {}), std::nullopt);
}

TEST(StepsTest, ABackupBecomesASecondStepUnlessItIsTheSameModel) {
  const RunStep own{"anthropic", "a", "max"};
  EXPECT_THAT(LegacySteps(own, "", ""), ElementsAre(own));
  EXPECT_THAT(LegacySteps(own, "anthropic", "a"), ElementsAre(own));
  // An empty vendor means the vendor of the first step, and billing carries over; a move to Pi
  // turns it into "api".
  EXPECT_THAT(LegacySteps(own, "", "b"), ElementsAre(own, RunStep{"anthropic", "b", "max"}));
  EXPECT_THAT(LegacySteps(own, "pi", "p/m"), ElementsAre(own, RunStep{"pi", "p/m", "api"}));
  EXPECT_EQ(LegacySteps(own, "google", "").at(1).Model, catalog::Models("google").front().ID);
}

TEST(StepsTest, AProfileStartsAtTheClosestStepAndGoesRound) {
  const std::vector<settings::RotationStep> profile{
      {"anthropic", "a", "max"}, {"anthropic", "a", "API"}, {"anthropic", "claude-opus-latest", "max"}};
  const std::string opus = vendors::ResolveModel("anthropic", "claude-opus-latest");
  // Vendor and model outweigh billing: no step has this model with "api", yet the plan starts at
  // its "max" step.
  EXPECT_EQ(ProfileSteps({"anthropic", opus, "api"}, profile).Index, 2u);
  // Nothing in the profile has this vendor, so the task's own step joins the three as a fourth.
  const StepPlan foreign = ProfileSteps({"google", "a", "max"}, profile);
  EXPECT_EQ(foreign.Steps.size(), 4u);
  EXPECT_EQ(foreign.Steps.at(foreign.Index).Vendor, "google");

  const StepPlan plan = ProfileSteps({"anthropic", "a", "api"}, profile);
  EXPECT_EQ(plan.Index, 1u);
  const StepChoice none = NextStep(plan, [](const RunStep&) { return "no"; });
  EXPECT_EQ(none.Index, std::nullopt);
  // The search begins after index 1 and wraps, so it tries 2 and then 0 and leaves out the current
  // step.
  EXPECT_THAT(Transform(none.Skipped, &StepSkip::Index), ElementsAre(2u, 0u));
}

TEST(HandoverTest, ListsWhatHasContentAndIsCutAfterRedaction) {
  EXPECT_EQ(BuildHandover({.Changes = " \n"}), "");

  const test::ScopedSecrets secrets({{"K", "a-long-secret-value"}});
  HandoverInput input{.History = {{1, {"a", "m", "max"}, "transient"}, {3, {"b", "n", "api"}, ""}},
                      .Commits = " one\n",
                      .DeliveredMessages = {"first", "a-long-secret-value" + Repeat("é", 50)}};
  const std::string whole = BuildHandover(input);
  EXPECT_THAT(whole, EndsWith("redo finished work.\n\n### Model history\n"
                              "1. a · m · max — switched away: transient\n3. b · n · api — current\n\n"
                              "### Commits so far (git log --oneline)\none\n\n"
                              "### User messages already delivered\n- first\n- [K]" +
                              Repeat("é", 50)));
  input.CapBytes = std::ssize(whole);
  EXPECT_EQ(BuildHandover(input), whole);
  // Six bytes cover "[K]", one two-byte é and half of the next, and 24 hold the marker; the half
  // character is dropped.
  input.CapBytes = static_cast<int64_t>(whole.find("[K]")) + 6 + 24;
  EXPECT_THAT(BuildHandover(input), EndsWith("- [K]é\n…[handover truncated]"));
  // A cap below the marker's size still yields the whole marker.
  input.CapBytes = 10;
  EXPECT_EQ(BuildHandover(input), "\n…[handover truncated]");
}

}  // namespace
}  // namespace qv::runner
