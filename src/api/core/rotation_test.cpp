/*
 * Stores one rotation profile whose steps each meet a different obstacle, then checks the reason
 * the availability route gives for every step. The profile, the vendor setting and the model
 * health must be in the database before the request.
 */
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/core/routes.h"
#include "api/testing.h"
#include "base/collections.h"
#include "platform/settings/agents.h"

namespace qv::api::core {
namespace {

using RotationAvailabilityTest = test::RouteTest;

TEST_F(RotationAvailabilityTest, NeedsTheDatabase) {
  EXPECT_EQ(ServeWithoutDatabase(Register).Get("/internal/rotation/availability").Refusal(),
            "500 rotation profiles unreadable");
}

TEST_F(RotationAvailabilityTest, JudgesEachStepOnItsOwn) {
  // The first two steps differ only in the case of the billing name, so the cooling row for max
  // holds back the first and leaves MAX available.
  const std::vector<settings::RotationStep> steps = {
      {"anthropic", "hot", "max"}, {"anthropic", "hot", "MAX"}, {"anthropic", "cooled", "max"},
      {"openai", "any", "max"},    {"google", "any", "api"},    {"pi", "nowhere/any", "api"},
  };
  // The test reads the profile at index 0, so no other profile may be in the table.
  db_.Exec("DELETE FROM model_rotation_profiles");
  const int64_t id = db_.Insert("model_rotation_profiles", {{"name", "Mixed"}, {"steps", steps}});
  db_.SetSetting("agent_vendors", json::Raw{R"({"anthropic": {"active": true}, "google": {"active": true},
                                                "openai": {"active": false}, "pi": {"active": true}})"});
  // With its offset, 01:00:00.5+01 is the instant 00:00:00.5Z, the form the answer must use. A
  // cooling time in the past, as in the second row, no longer holds a step back.
  db_.Exec(R"(INSERT INTO model_health (vendor, model, billing, cooling_until)
              VALUES ('anthropic', 'hot', 'max', '2200-01-01 01:00:00.5+01'),
                     ('anthropic', 'cooled', 'max', '2020-01-01'))");

  const test::ApiResponse answer = Serve(Register).WithoutToken().Get("/internal/rotation/availability");
  const json::Value profile = answer.JSON()["profiles"][0];
  EXPECT_EQ(profile["id"], id);
  EXPECT_THAT(
      Transform(profile["steps"].Items(), [](const json::Value& step) { return step["reason"].String(); }),
      ::testing::ElementsAre("cooling", "", "", "vendor_inactive", "needs_key", "needs_pi_endpoint"));
  EXPECT_THAT(answer.Body,
              ::testing::HasSubstr(
                  R"("available":false,"reason":"cooling","cooling_until":"2200-01-01T00:00:00.5Z"},)"
                  R"({"vendor":"anthropic","model":"hot","billing":"MAX","available":true})"));
}

}  // namespace
}  // namespace qv::api::core
