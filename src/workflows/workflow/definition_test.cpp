/*
 * Pins down the workflow language through its public functions: what Clean changes, which fault
 * Validate reports and in what words, and what the lookups and task keys return. Small builders
 * supply a light step, a coding step and a condition, which fit together into a valid definition.
 * The table tests change that definition in one place, send it through Clean and Validate in that
 * order, and compare the result with the expected message, where an empty message means the
 * definition is accepted. Error texts are matched literally, so rewording one in the validator
 * means changing it here as well.
 */
#include "workflows/workflow/definition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/matchers.h"
#include "workflows/workflow/task_keys.h"

namespace qv::workflow {
namespace {

using test::FailsWith;
using test::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The files_to_touch entry is what allows a later coding step to take its allow-list from this
// step; without it the definitions built from Plan and Implement would not validate.
const artifactgate::Contract kPlanContract{.Sections = {"Approach", "Order"},
                                           .FrontMatter = {"files_to_touch"},
                                           .WordCap = 600,
                                           .MaxFenceLines = 15};

// Label is left out on purpose of the cleaning step, which fills in "Plan". A raw Plan() therefore
// differs from its cleaned form.
Step Plan() {
  return {.Key = "plan",
          .Kind = "light",
          .Skill = "workflow-plan",
          .Output = workflow::Output{"plan", "PLAN.md"},
          .Contract = kPlanContract,
          .Signoff = "if_option"};
}

// Valid only behind a step named "plan" that has an output. That step appears twice because an
// allow-list source must also be among the inputs.
Step Implement() {
  return {.Key = "implement", .Kind = "coding", .Inputs = {"plan"}, .AllowlistFrom = "plan"};
}

// Else stays empty, which means the step after the condition. With max_iterations at 0 the
// condition may not point back.
Step Condition(std::string key, std::string then, int64_t max_iterations = 0) {
  return {
      .Key = std::move(key), .Kind = "condition", .Then = std::move(then), .MaxIterations = max_iterations};
}

// Takes a copy, so the tables keep their raw definitions and a failure message prints the input as
// it was before cleaning.
Status Checked(Definition definition) {
  Clean(definition);
  return Validate(definition);
}

// The stored text is already in normal form, so Clean must leave it unchanged and encoding must
// give back the same text, apart from layout. The order of the keys matters, and so does the
// absence of the omit-when-empty fields such as next or vendors: a new field that is written even
// when empty would break this test.
TEST(DefinitionTest, BuiltInFeatureReadsCleansAndWritesBack) {
  const std::string stored = R"([
    {"key": "plan", "label": "Plan", "kind": "light", "skill": "workflow-plan", "instructions": "",
     "output": {"kind": "plan", "file": "PLAN.md"}, "inputs": [],
     "contract": {"sections": ["Approach", "Order"], "front_matter": ["files_to_touch"],
                  "word_cap": 600, "max_fence_lines": 15, "mermaid": []},
     "signoff": "if_option", "allowlist_from": ""},
    {"key": "implement", "label": "Implement", "kind": "coding", "skill": "", "instructions": "",
     "output": null, "inputs": ["plan"], "contract": null, "signoff": "never", "allowlist_from": "plan"}])";
  Definition definition = test::Must(json::Decode<Definition>(stored));
  Clean(definition);
  EXPECT_THAT(Validate(definition), IsOk());
  EXPECT_EQ(json::Encode(definition), test::Must(json::Compact(stored)));
  // Reading the encoded text again must lose nothing, including the null output and contract of
  // the coding step.
  EXPECT_EQ(test::Must(json::Decode<Definition>(json::Encode(definition))), definition);
}

// Gives every kind some fields that belong to another kind, plus untrimmed and repeated values,
// and checks what survives. Validate is not called, so the steps need not form a valid workflow.
TEST(DefinitionTest, CleanKeepsWhatTheKindUses) {
  Definition definition = {
      {.Key = " review ",
       .Kind = "light",
       .Skill = " code-review ",
       .Output = workflow::Output{" file ", " R.md "},
       .Contract = artifactgate::Contract{.Sections = {" ", "A", "A "}},
       .AllowlistFrom = "x",
       .Vendors = {"Claude", "claude ", "codex", ""},
       .Models = {{"CLAUDE", " opus "}, {"gemini", "g"}},
       .ReviewRounds = 2,
       .Then = "end"},
      {.Key = "code",
       .Kind = "coding",
       .Skill = "s",
       .Output = workflow::Output{"plan", "P.md"},
       .Contract = kPlanContract,
       .Vendors = {"openai", "google"},
       .ReviewRounds = 3},
      {.Key = "gate",
       .Kind = "condition",
       .Skill = "s",
       .Instructions = "i",
       .Inputs = {"review"},
       .Signoff = "always",
       .Next = "code",
       .Then = "end"},
      {.Key = "empty_contract", .Kind = "light", .Contract = artifactgate::Contract{.Sections = {" "}}},
  };
  Clean(definition);
  const Step& review = definition[0];
  EXPECT_EQ(review.Key, "review");
  // Derived from the trimmed key "review", not from the raw one with its spaces.
  EXPECT_EQ(review.Label, "Review");
  EXPECT_EQ(review.Signoff, "never");
  EXPECT_EQ(review.Output, (workflow::Output{"file", "R.md"}));
  // The blank entry goes, and "A " becomes a duplicate of "A" once trimmed.
  EXPECT_THAT(review.Contract->Sections, ElementsAre("A"));
  // Both spellings of claude collapse into anthropic, codex becomes openai and the empty name is
  // dropped.
  EXPECT_THAT(review.Vendors, ElementsAre("anthropic", "openai"));
  // "CLAUDE" resolves to anthropic and its model is trimmed. "gemini" resolves to google, which is
  // not in the fan-out, so its model goes.
  EXPECT_EQ(review.Models, (std::map<std::string, std::string>{{"anthropic", "opus"}}));
  EXPECT_EQ(review.AllowlistFrom, "");
  // Review rounds belong to coding steps; the 3 of the next step is kept.
  EXPECT_EQ(review.ReviewRounds, 0);
  EXPECT_EQ(review.Then, "");

  const Step& code = definition[1];
  EXPECT_EQ(code.Skill, "");
  EXPECT_FALSE(code.Output);
  EXPECT_FALSE(code.Contract);
  // Both names are known vendors, yet a coding step has no fan-out and loses them.
  EXPECT_THAT(code.Vendors, IsEmpty());
  EXPECT_EQ(code.ReviewRounds, 3);

  const Step& gate = definition[2];
  EXPECT_EQ(gate.Match, "all");
  // The "always" given above is replaced, not just defaulted.
  EXPECT_EQ(gate.Signoff, "never");
  EXPECT_THAT(gate.Inputs, IsEmpty());
  // A condition leaves through Then or Else, so a Next has no use there.
  EXPECT_EQ(gate.Next, "");
  EXPECT_EQ(gate.Instructions, "");
  EXPECT_EQ(gate.Then, "end");

  // Its single section is blank, so the cleaned contract is empty and is removed altogether.
  EXPECT_FALSE(definition[3].Contract);
  // Output and contract are written as null and inputs as an empty list, while the empty optional
  // fields such as next and models do not appear at all.
  EXPECT_EQ(json::Encode(definition[3]),
            R"({"key":"empty_contract","label":"Empty contract","kind":"light","skill":"","instructions":"",)"
            R"("output":null,"inputs":[],"contract":null,"signoff":"never","allowlist_from":""})");
}

// Each message carries the position, counted from 1, and the key of the faulty step, except for
// the step count, which concerns the whole definition.
TEST(DefinitionTest, ValidateNamesTheFirstFault) {
  // Starts from a fresh valid pair, so one case cannot affect the next.
  const auto with = [](auto change) {
    Definition definition = {Plan(), Implement()};
    change(definition);
    return definition;
  };
  // Coding steps need neither inputs nor an allow-list, so the number of steps is the only thing
  // that can be wrong; 24 equals kMaxSteps.
  const auto many = [](size_t count) {
    Definition definition;
    for (size_t i = 0; i < count; ++i) {
      definition.push_back({.Key = "s" + std::to_string(i), .Kind = "coding"});
    }
    return definition;
  };
  // Some changes break two steps, and then the earlier one is reported: renaming "plan" also
  // leaves the allow-list of step 2 without a source, yet the message names step 1. Limits are
  // tried on both sides where it matters, as with 24 and 25 steps. Cleaning comes first, so three
  // vendor names with a repeated claude count as two and pass, and a bad model for a vendor
  // outside the fan-out is gone before it could be reported. The label with the byte \xff has 64
  // characters only if that invalid byte counts as one.
  const std::vector<std::pair<Definition, std::string>> cases = {
      {many(24), ""},
      {many(25), "a template has 1 to 24 steps, not 25"},
      {{}, "a template has 1 to 24 steps, not 0"},
      {with([](Definition& d) { d[0].Key = "start"; }), R"(step 1 "start": the key "start" is reserved)"},
      {with([](Definition& d) { d[0].Key = std::string(25, 'a'); }),
       "step 1 \"" + std::string(25, 'a') + "\": the key must match ^[a-z][a-z0-9_]{0,23}$"},
      {with([](Definition& d) { d[1].Key = "plan"; }),
       R"(step 2 "plan": the key is used by an earlier step)"},
      {with([](Definition& d) { d[1].AllowlistFrom = "implement"; }),
       R"(step 2 "implement": allowlist_from "implement" is not an earlier step with an output)"},
      {with([](Definition& d) { d[0].Contract->FrontMatter = {"other"}; }),
       R"(step 2 "implement": allowlist_from "plan": that step's contract must require files_to_touch)"},
      {with([](Definition& d) { d[1].Inputs = {}; }),
       R"(step 2 "implement": allowlist_from "plan" must also be one of the step's inputs (the allow-list is read )"
       R"(from them))"},
      {with([](Definition& d) { d[0].Inputs = {"implement"}; }),
       R"(step 1 "plan": input "implement" is not another step with an output)"},
      {with([](Definition& d) { d[0].Skill = ""; }), R"(step 1 "plan": a light step names a skill)"},
      {with([](Definition& d) { d[0].Output.reset(); }),
       R"(step 1 "plan": a light step declares its output)"},
      {with([](Definition& d) { d[0].Output->Kind = "Plan"; }),
       R"(step 1 "plan": the output kind must match ^[a-z_]{1,24}$)"},
      {with([](Definition& d) { d[0].Vendors = {"claude"}; }),
       R"(step 1 "plan": a fan-out step needs 2 to 4 vendors, not 1)"},
      {with([](Definition& d) { d[0].Vendors = {"Claude", "claude ", "codex"}; }), ""},
      {with([](Definition& d) { d[0].Vendors = {"anthropic", "mistral"}; }),
       R"(step 1 "plan": vendor "mistral" is not one of anthropic, google, openai, pi)"},
      {with([](Definition& d) { d[0].Vendors = {"anthropic", "pi"}; }),
       R"(step 1 "plan": vendor pi needs a model named provider/id)"},
      {with([](Definition& d) {
         // Meets both demands at once: pi has a model of the form provider/id, and the other model
         // is exactly 64 characters long.
         d[0].Vendors = {"anthropic", "pi"};
         d[0].Models = {{"pi", "local/qwen"}, {"anthropic", std::string(64, 'm')}};
       }),
       ""},
      {with([](Definition& d) {
         // The fan-out must include openai, or Clean would drop the model and the 65 characters
         // would go unnoticed.
         d[0].Vendors = {"anthropic", "openai"};
         d[0].Models = {{"openai", std::string(65, 'm')}};
       }),
       R"(step 1 "plan": the model of vendor "openai" must be one word of at most 64 characters)"},
      {with([](Definition& d) { d[0].Models = {{"openai", "-x"}}; }), ""},
      {with([](Definition& d) { d[1].ReviewRounds = 11; }),
       R"(step 2 "implement": review_rounds is 0 to 10)"},
      {with([](Definition& d) { d[1].Kind = "Coding"; }),
       R"(step 2 "implement": the kind must be light, coding or condition)"},
      {with([](Definition& d) { d[0].Next = "nowhere"; }),
       R"(step 1 "plan": next "nowhere" is not a step of the template (or "end"))"},
      {with([](Definition& d) { d[1].Next = "plan"; }),
       R"(step 2 "implement": next "plan" points back: only a condition with max_iterations may loop)"},
      {with([](Definition& d) { d[0].Next = "end"; }), ""},
      {with([](Definition& d) { d[0].Label = std::string(65, 'l'); }),
       R"(step 1 "plan": the label is at most 64 characters)"},
      {with([](Definition& d) { d[0].Label = std::string(32, 'l') + "\xff" + std::string(31, 'l'); }), ""},
      {with([](Definition& d) { d[0].Instructions = std::string(2001, 'i'); }),
       R"(step 1 "plan": instructions are at most 2000 characters)"},
      {with([](Definition& d) { d[0].Signoff = "sometimes"; }),
       R"(step 1 "plan": signoff must be always, never or if_option)"},
      {with([](Definition& d) { d[0].Contract->WordCap = -1; }),
       R"(step 1 "plan": word_cap and max_fence_lines cannot be negative)"},
  };
  for (const auto& [definition, want] : cases) {
    if (want.empty()) {
      EXPECT_THAT(Checked(definition), IsOk()) << json::Encode(definition);
    } else {
      // The encoded definition is printed because the table has no case names.
      EXPECT_THAT(Checked(definition), FailsWith(want)) << json::Encode(definition);
    }
  }
}

// Accepts a file in the result folder or one folder below it, with either slash and with harmless
// parts such as "./" or a doubled slash.
TEST(DefinitionTest, OutputFileMustBeCollectedFromTheResultFolder) {
  for (const char* file : {"PLAN.md", "notes/PLAN.md", "a\\b.md", "./PLAN.md", "notes//x.md"}) {
    Definition definition = {Plan()};
    definition[0].Output->File = file;
    EXPECT_THAT(Checked(definition), IsOk()) << file;
  }
  // One message covers all these reasons: empty, absolute or with a drive letter, leaving the
  // folder, naming the folder itself ("." and "a/.."), two folders deep, hidden, or under inputs
  // or runs.
  for (const char* file : {"", "/abs.md", "\\abs.md", "C:x.md", "../up.md", "a/../../b", ".", "a/..",
                           "a/b/c.md", ".hidden.md", ".git/x.md", "inputs/PLAN.md", "runs/x.md"}) {
    Definition definition = {Plan()};
    definition[0].Output->File = file;
    EXPECT_THAT(
        Checked(definition),
        FailsWith(R"(step 1 "plan": the output file must be a relative path inside the result folder)"))
        << file;
  }
}

// The condition stands in the middle, so "plan" lies behind it and "implement" ahead. Unchanged,
// it loops back to "plan" with a budget of 3.
TEST(DefinitionTest, ConditionChecks) {
  const auto with = [](auto change) {
    Definition definition = {Plan(), Condition("check", "plan", 3), Implement()};
    definition[1].Rules = {{"step:plan", "outcome", "==", "gate_pass"}};
    change(definition[1]);
    return definition;
  };
  // A rule on "loop" passes with any field name, because Resolve does not read the field for that
  // source. The list of 11 rules and the budget of 21 are each one past their limit. An empty then
  // is a fault, whereas an empty else is allowed and means the next step.
  const std::vector<std::pair<Definition, std::string>> cases = {
      {with([](Step&) {}), ""},
      {with([](Step& s) { s.Match = "some"; }), "match must be all or any"},
      {with([](Step& s) { s.Rules = std::vector<Rule>(11, s.Rules[0]); }),
       "a condition has at most 10 rules"},
      {with([](Step& s) { s.Rules[0].Op = "~"; }), "rule 1: op must be one of == != < <= > >= exists"},
      {with([](Step& s) { s.Rules.push_back({"loop", "anything", "<", "3"}); }), ""},
      {with([](Step& s) { s.Rules[0] = {"workflow", "spent", "<", "1"}; }),
       "rule 1: the workflow source has the field cost_usd"},
      {with([](Step& s) { s.Rules[0].Source = "task:plan"; }),
       "rule 1: source must be step:<key>, loop or workflow"},
      {with([](Step& s) { s.Rules[0].Source = "step:check"; }),
       R"(rule 1: source "step:check" is not a task step of the template)"},
      {with([](Step& s) { s.Rules[0].Field = ""; }),
       "rule 1: a step source names a field (outcome or a front-matter key)"},
      {with([](Step& s) { s.MaxIterations = 21; }), "max_iterations is 1 to 20"},
      {with([](Step& s) { s.Then = ""; }), R"(a condition names its then step (or "end"))"},
      {with([](Step& s) { s.Then = "nowhere"; }),
       R"(then "nowhere" is not a step of the template (or "end"))"},
      {with([](Step& s) {
         s.Then = "end";
         // Pointing at itself counts as pointing back. Then is moved to "end" so that this is the
         // only backward target.
         s.Else = "check";
         s.MaxIterations = 0;
       }),
       R"(else "check" points back: a loop needs max_iterations (1 to 20))"},
      {with([](Step& s) {
         s.Then = "implement";
         // A budget on a condition that does not loop is accepted.
         s.MaxIterations = 4;
       }),
       ""},
      {with([](Step& s) {
         s.Then = "implement";
         // Neither branch goes back now, since the empty else leads on to "implement", so no loop
         // can run out.
         s.Exhausted = "end";
       }),
       "exhausted is only for a condition that loops"},
      {with([](Step& s) { s.Exhausted = "plan"; }), R"(exhausted "plan" must point forward)"},
      {with([](Step& s) { s.Exhausted = "implement"; }), ""},
  };
  for (const auto& [definition, want] : cases) {
    if (want.empty()) {
      EXPECT_THAT(Checked(definition), IsOk()) << json::Encode(definition);
    } else {
      // The condition is always step 2, so the common prefix is added here and left out of the
      // table.
      EXPECT_THAT(Checked(definition), FailsWith(R"(step 2 "check": )" + want)) << json::Encode(definition);
    }
  }
  // Built apart from the table, whose helper can change the condition but not the step it reads.
  Definition fan = {Plan(), Condition("check", "end")};
  fan[0].Vendors = {"anthropic", "google"};
  fan[1].Rules = {{"step:plan", "risk", "==", "low"}};
  EXPECT_THAT(Checked(fan),
              FailsWith(R"(step 2 "check": rule 1: source "step:plan" fans out to several vendors; )"
                        R"(a condition cannot read it)"));
}

TEST(DefinitionTest, SharedCoding) {
  Definition one = {Plan(), Implement()};
  EXPECT_FALSE(SharedCoding(one));
  Definition two = {Plan(), Implement(), {.Key = "polish", .Kind = "coding"}};
  EXPECT_TRUE(SharedCoding(two));
  Definition loop_over = {Plan(), Implement(), Condition("check", "end", 3)};
  // The jump from position 2 to 0 encloses the coding step at 1, so one coding step is enough.
  loop_over[2].Else = "plan";
  EXPECT_TRUE(SharedCoding(loop_over));
  // The loop runs between positions 3 and 2, behind the coding step at 1, which is not repeated.
  Definition loop_after = {
      Plan(), Implement(), {.Key = "doc", .Kind = "light"}, Condition("check", "doc", 3)};
  EXPECT_FALSE(SharedCoding(loop_after));
  EXPECT_FALSE(SharedCoding({Plan()}));
}

TEST(DefinitionTest, LabelsKeysAndLookups) {
  EXPECT_EQ(Label("merge_findings"), "Merge findings");
  EXPECT_EQ(Label("review"), "Review");
  EXPECT_EQ(Label(""), "");
  // The round is added from the second on; round 1 has no suffix.
  EXPECT_EQ(RunTaskKey("WF-API-12", "implement", 2), "WF-API-12-IMPLEMENT-R2");
  EXPECT_EQ(RunTaskKey("WF-API-12", "implement", 1), "WF-API-12-IMPLEMENT");
  // A fan-out gives one key per vendor in list order, ending in the vendor's short name: CLAUDE
  // for anthropic, AGY for google.
  Step review{.Key = "review", .Vendors = {"anthropic", "google"}};
  EXPECT_THAT(StepTaskKeys("WF-API-12", 1, review),
              ElementsAre("WF-API-12-REVIEW-CLAUDE", "WF-API-12-REVIEW-AGY"));
  // A vendor with no short name appears under its own name in upper case, and the round follows
  // the vendor.
  EXPECT_EQ(FanTaskKey("WF-A-1", "review", "mistral", 3), "WF-A-1-REVIEW-MISTRAL-R3");
  EXPECT_THAT(StepTaskKeys("WF-A-1", 2, Plan()), ElementsAre("WF-A-1-PLAN-R2"));
  const Definition definition = {Plan(), Implement()};
  // Compares addresses: Find must return the element itself, not a copy.
  EXPECT_EQ(Find(definition, "implement"), &definition[1]);
  // "end" is a valid target but not a step.
  EXPECT_EQ(Find(definition, "end"), nullptr);
  EXPECT_TRUE(Terminal("cancelled"));
  EXPECT_FALSE(Terminal("parked"));
}

}  // namespace
}  // namespace qv::workflow
