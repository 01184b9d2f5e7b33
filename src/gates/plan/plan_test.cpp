/*
 * Checks that loosely formed agent answers become a regular Plan, that answers without a usable
 * object keep their text and an error, and how a plan reads in the implementation prompt.
 */
#include "gates/plan/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::plan {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// One answer gathers the loose cases: prose before the object, padded text and steps of mixed
// types. An n of 0 falls back to position 1, 7.9 is cut to 7, the plain string takes position 3,
// and null and 5 give no step.
TEST(PlanParseTest, NormalisesTheAgentsObject) {
  const Plan plan = ParsePlanOutput(R"(Here it is: {"summary": " Add it ", "steps": [{"n": 0, "desc": "a"},
      {"n": 7.9, "desc": "b"}, "third", null, 5], "files_to_touch": ["src/a.cc", 5, true, ""], "risks": "none"})");
  ASSERT_TRUE(plan.Parsed);
  EXPECT_EQ(plan.Summary, "Add it");
  ASSERT_EQ(plan.Steps.size(), 3U);
  EXPECT_EQ(plan.Steps[0].N, 1);
  EXPECT_EQ(plan.Steps[1].N, 7);
  EXPECT_EQ(plan.Steps[2].N, 3);
  EXPECT_EQ(plan.Steps[2].Desc, "third");
  EXPECT_THAT(plan.FilesToTouch, ElementsAre("src/a.cc", "5", "True"));
  EXPECT_TRUE(plan.Risks.empty());
  EXPECT_EQ(json::Encode(plan.ToMap()["risks"]), "[]");
  EXPECT_EQ(ParsePlanOutput("{}").Summary, "(no summary)");
}

TEST(PlanParseTest, AnAnswerThatIsNoPlanKeepsItsText) {
  EXPECT_EQ(ParsePlanOutput("").ParseError, "empty plan output");
  EXPECT_EQ(ParsePlanOutput("no braces here").ParseError, "no JSON object found");
  // The search runs from the first brace to the last, so both objects and the word between them
  // are decoded as one piece and fail.
  const Plan two = ParsePlanOutput(R"({"a": 1} and {"b": 2})");
  EXPECT_THAT(two.ParseError, StartsWith("json decode: "));
  EXPECT_EQ(two.RawTail, R"({"a": 1} and {"b": 2})");
  EXPECT_FALSE(two.ToMap().Has("approach"));
  EXPECT_EQ(RenderPlanForImplementation(two),
            "## Approved Implementation Plan (HUMAN-APPROVED CONTRACT)\n"
            "You previously produced this plan and a human reviewer approved it.\n"
            "You MUST implement exactly this plan. Do not expand scope, do not touch\n"
            "files not listed in files_to_touch.\n\n"
            "Summary: {\"a\": 1} and {\"b\": 2}\nApproach: ");
}

TEST(PlanRenderTest, ListsStepsFilesRisksAndTheCheck) {
  const Plan plan = ParsePlanOutput(
      R"({"summary": "S", "approach": "A", "steps": ["one"], "files_to_touch": ["f"], "risks": ["r"],
          "acceptance_check": "c"})");
  // Cuts off the fixed heading, so only the parts taken from the plan are compared.
  EXPECT_EQ(
      RenderPlanForImplementation(plan).substr(RenderPlanForImplementation(plan).find("Summary")),
      "Summary: S\nApproach: A\n\nSteps:\n  1. one\n\nFiles to touch (exhaustive allow-list):\n  - f\n\n"
      "Risks the reviewer is aware of:\n  - r\n\nAcceptance check: c");
}

}  // namespace
}  // namespace qv::plan
