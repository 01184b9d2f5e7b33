/*
 * Checks how Resolve walks small definitions and how Compare judges two strings. The tests build a
 * definition from task and condition steps, then start a walk from a key with a Facts value that
 * stands for what has happened so far. The loop counters travel through the caller, so a test that
 * loops copies Walk.Loops back into its Facts before the next walk.
 */
#include "workflows/workflow/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::workflow {
namespace {

using ::testing::ElementsAre;

Step Task(std::string key, std::string kind = "light") {
  return {.Key = std::move(key), .Kind = std::move(kind), .Output = workflow::Output{"plan", "PLAN.md"}};
}

// With the default empty rule list the condition holds on each visit, so the walk takes Then until
// the budget stops it.
Step ConditionStep(std::string key, std::string then, int64_t max_iterations, std::vector<Rule> rules = {}) {
  return {.Key = std::move(key),
          .Kind = "condition",
          .Rules = std::move(rules),
          .Match = "all",
          .Then = std::move(then),
          .MaxIterations = max_iterations};
}

TEST(ResolveTest, WalksFromTheStartAndToTheEnd) {
  const Definition definition = {Task("plan"), Task("implement", "coding")};
  ResolveResult first = Resolve(definition, "", {});
  ASSERT_FALSE(first.Err);
  EXPECT_EQ(first.Walk.Next, "plan");
  EXPECT_THAT(first.Walk.Edges, ElementsAre("start>plan"));
  ResolveResult last = Resolve(definition, "implement", {});
  ASSERT_FALSE(last.Err);
  EXPECT_EQ(last.Walk.Next, "end");
  EXPECT_THAT(last.Walk.Edges, ElementsAre("implement>end"));
  EXPECT_EQ(Resolve({}, "", {}).Err->Message(), "workflow: an empty definition");
  EXPECT_EQ(Resolve(definition, "gone", {}).Err->Message(), "workflow: unknown step gone");
}

TEST(ResolveTest, LoopsWithinTheBudgetThenTakesExhaustedOrFails) {
  Definition definition = {Task("draft"), ConditionStep("again", "draft", 3), Task("ship", "coding")};
  Facts facts;
  std::vector<std::string> nexts;
  // A budget of 3 allows two jumps back. With the counter at 0 and then 1 the walk returns to
  // draft; at 2 the next visit is the third, and the loop is exhausted.
  for (int pass = 0; pass < 2; ++pass) {
    ResolveResult walk = Resolve(definition, "draft", facts);
    ASSERT_FALSE(walk.Err);
    EXPECT_EQ(walk.Walk.Next, "draft");
    EXPECT_EQ(walk.Walk.Looped, "again");
    facts.Loops = walk.Walk.Loops;
  }
  EXPECT_EQ(facts.Loops.at("again"), 2);
  ResolveResult exhausted = Resolve(definition, "draft", facts);
  ASSERT_TRUE(exhausted.Err);
  EXPECT_TRUE(exhausted.Err->Is(kErrLoopExhausted));
  EXPECT_EQ(exhausted.Walk.Exhausted, "again");
  EXPECT_EQ(exhausted.Walk.Loops.at("again"), 2) << "counters are never reset";

  // The facts are the same as for the error above. Naming an exhausted step turns that error into
  // an ordinary hop.
  definition[1].Exhausted = "ship";
  ResolveResult onward = Resolve(definition, "draft", facts);
  ASSERT_FALSE(onward.Err);
  EXPECT_EQ(onward.Walk.Next, "ship");
  EXPECT_THAT(onward.Walk.Edges, ElementsAre("draft>again", "again>ship"));

  definition[1].MaxIterations = 0;
  // A counter of 4 makes this the fifth visit, which uses up the default budget, so the walk
  // leaves through ship instead of going back to draft.
  facts.Loops = {{"again", 4}};
  EXPECT_TRUE(Resolve(definition, "draft", facts).Err == std::nullopt) << "an unset budget is 5";
  EXPECT_EQ(Resolve(definition, "draft", facts).Walk.Next, "ship");
}

TEST(ResolveTest, RulesReadOutcomesFieldsLoopsAndCost) {
  Definition definition = {Task("plan"),
                           ConditionStep("gate", "plan", 5, {{"step:plan", "outcome", "==", "gate_pass"}}),
                           Task("implement", "coding")};
  // Both branches now lead forward, so Next alone tells whether the rules held and no loop budget
  // interferes.
  definition[1].Then = "implement";
  definition[1].Else = "end";
  EXPECT_EQ(Resolve(definition, "plan", {}).Walk.Next, "end") << "no outcome yet";
  EXPECT_EQ(Resolve(definition, "plan", {.StepOutcomes = {{"plan", "gate_pass"}}}).Walk.Next, "implement");

  // Works on a copy, so each probe starts from the same gate with exactly one rule.
  const auto holds = [&](Rule rule, const Facts& facts, std::string match = "all") {
    Definition d = definition;
    d[1].Rules = {std::move(rule)};
    d[1].Match = std::move(match);
    return Resolve(d, "plan", facts).Walk.Next == "implement";
  };
  EXPECT_TRUE(holds({"workflow", "cost_usd", "<", "2.5"}, {.CostUSD = 0.75}));
  EXPECT_FALSE(holds({"workflow", "cost_usd", "<", "2.5"}, {.CostUSD = 2.5}));
  EXPECT_TRUE(holds({"step:plan", "risk", "==", "low"}, {.Fields = {{"plan", {{"risk", " low "}}}}}));
  // A value of blanks counts as absent, because it is empty once trimmed.
  EXPECT_FALSE(holds({"step:plan", "risk", "exists", ""}, {.Fields = {{"plan", {{"risk", "  "}}}}}));
  EXPECT_TRUE(holds({"step:plan", "outcome", "!=", "succeeded"}, {}));
  // The loop source yields the number of the current visit, the stored counter plus one: 2 gives
  // 3.
  EXPECT_TRUE(holds({"loop", "", "==", "3"}, {.Loops = {{"gate", 2}}}));
  EXPECT_FALSE(holds({"other", "", "exists", ""}, {}));

  Definition any = definition;
  any[1].Match = "any";
  // The first rule fails, since this is visit 1 and not 9, so the cost rule alone must carry the
  // match.
  any[1].Rules = {{"loop", "", "==", "9"}, {"workflow", "cost_usd", ">=", "1"}};
  EXPECT_EQ(Resolve(any, "plan", {.CostUSD = 1}).Walk.Next, "implement");
  any[1].Rules.clear();
  EXPECT_EQ(Resolve(any, "plan", {}).Walk.Next, "implement") << "no rules hold";
}

TEST(ResolveTest, ChainsEndWithinTheHopLimit) {
  Definition chain = {Task("a"), ConditionStep("b", "c", 0), ConditionStep("c", "d", 0), Task("d")};
  ResolveResult walk = Resolve(chain, "a", {});
  ASSERT_FALSE(walk.Err);
  EXPECT_EQ(walk.Walk.Next, "d");
  EXPECT_THAT(walk.Walk.Edges, ElementsAre("a>b", "b>c", "c>d"));

  Definition cycle = {Task("a"), ConditionStep("b", "b", 1)};
  // The single visit is spent at once and the exhausted jump leads back to the same condition, so
  // only the hop limit ends this walk. ValidateCondition refuses such a definition.
  cycle[1].Exhausted = "b";
  EXPECT_EQ(Resolve(cycle, "a", {}).Err->Message(), "workflow: the condition chain does not end");
}

TEST(CompareTest, NumbersAsNumbersElseText) {
  EXPECT_FALSE(Compare("10", "<", "9"));
  // One side that is not a number makes both compare as text, and "1" sorts before "9".
  EXPECT_TRUE(Compare("10", "<", "9x"));
  EXPECT_FALSE(Compare("b", "<", "a"));
  EXPECT_TRUE(Compare(" 2.0 ", "==", "2"));
  EXPECT_TRUE(Compare("", "<", "a"));
  EXPECT_TRUE(Compare("a", ">=", "a"));
  EXPECT_FALSE(Compare("a", "~", "a"));
}

}  // namespace
}  // namespace qv::workflow
