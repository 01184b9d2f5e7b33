/*
 * Pins down the publish checklist and the trigger eval, down to the exact wording of their
 * messages. The checklist tests go through Failures, which reduces a run to the failing keys and
 * their details. The eval tests write real case files into a temporary folder, and a lambda that
 * answers from the prompt stands in for the model.
 */
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "os/fs.h"
#include "skills/format/testing.h"
#include "skills/publish/checklist.h"
#include "skills/publish/trigger_eval.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::skills {
namespace {

using test::FailsWith;
using test::Must;

// The details of the checks that fail, by key.
StringMap<std::string> Failures(const Skill& skill, const RowFacts& facts = {.EvalPassRate = 0}) {
  StringMap<std::string> failures;
  // The scan is given as ok, and the default facts hold a rate and no export version. The scan,
  // eval and version checks therefore pass unless a test supplies other facts.
  for (const PublishCheck& check : CheckPublishReady(skill, {.Status = "ok"}, facts)) {
    if (!check.Pass) failures[check.Key] = check.Detail;
  }
  return failures;
}

TEST(PublishChecklistTest, JudgesTheDescription) {
  // An empty detail means that the check passes, since looking up an absent key gives an empty
  // string. The "i" in "i.e." counts as first person. The last text has 9 + 1016 = 1025
  // characters, one more than allowed.
  const std::pair<std::string, std::string> cases[] = {
      {"Formats SQL files. Use when a query is hard to read.", ""},
      {"", "shorter than 40 characters; does not say when to use it"},
      {"This skill formats SQL when asked", "shorter than 40 characters; does not start with an action"},
      {"Formats SQL files, i.e. queries, when they are hard to read", "uses the first person"},
      {"Use when " + Repeat("x", 1016), "longer than 1024 characters"},
  };
  for (const auto& [description, detail] : cases) {
    EXPECT_EQ(Failures({.Description = description})["trigger"], detail) << description;
  }
}

TEST(PublishChecklistTest, FindsHostPathsAndBrands) {
  // The first row holds near misses: a path inside another path, "~/" followed by a space, and a
  // name used as a file name. The third shows that case is ignored, and the last that one file can
  // have two problems.
  const std::pair<std::string, std::string> cases[] = {
      {"See docs/home/x, a ~/ b and CLAUDE.md.", ""},
      {"Open C:\\Temp", "SKILL.md: absolute host path"},
      {"Open `/users/ann`", "SKILL.md: absolute host path"},
      {"Ask Claude about ~/notes", "SKILL.md: absolute host path; SKILL.md: names a product or vendor"},
  };
  for (const auto& [body, detail] : cases) EXPECT_EQ(Failures({.Body = body})["portable"], detail) << body;
}

TEST(PublishChecklistTest, ChecksFilesLicenseEvalAndVersion) {
  const test::TempDir root;
  const Skill skill = *ReadSkill(test::WriteSkill(root, "a", "version: 2\n", "Call run.sh."), Bodies::kKeep);
  // Only x.txt and y/z.txt should be reported: the body names run.sh, and the other two are
  // exempt. The files are written after ReadSkill, so the checklist has to look at the folder
  // itself.
  for (const char* file : {"scripts/run.sh", "evals/triggers.json", "skill.json", "x.txt", "y/z.txt"}) {
    root.Write(std::string("a/") + file, "");
  }
  auto failures = Failures(skill, {.LastExportVersion = "2"});
  // This test does not control the description that WriteSkill supplies, so that result is left
  // out.
  failures.erase("trigger");
  EXPECT_EQ(failures, (StringMap<std::string>{{"license", "add a `license:` line to the frontmatter"},
                                              {"references", "x.txt, y/z.txt"},
                                              {"eval", "add evals/triggers.json and run the eval"},
                                              {"version", "still version 2"}}));
  // Version 2 after an export of version 1 is a bump, and a rate of 0 is a recorded rate, so
  // neither key may appear.
  EXPECT_THAT(Keys(Failures(skill, {.EvalPassRate = 0, .LastExportVersion = "1"})),
              ::testing::Each(::testing::AnyOf("license", "references", "trigger")));
}

TEST(TriggerEvalTest, LoadsAtMostFiftyCases) {
  const test::TempDir root;
  const Skill skill{.Name = "a", .Path = test::WriteSkill(root, "a")};
  const auto load = [&](std::string_view text) {
    root.Write("a/evals/triggers.json", text);
    return LoadTriggerCases(skill, Links::kFollow);
  };
  EXPECT_THAT(LoadTriggerCases({.Name = "a"}, Links::kFollow),
              FailsWith("\"a\" has no folder to hold evals/triggers.json"));
  EXPECT_THAT(LoadTriggerCases(skill, Links::kFollow), FailsWith("\"a\" has no evals/triggers.json"));
  EXPECT_THAT(load("["), FailsWith("evals/triggers.json: unexpected end of JSON input"));
  EXPECT_THAT(load("[]"), FailsWith("evals/triggers.json has no cases"));
  // Fifty objects with a comma and one without make 51 cases, of which the first 50 are kept. An
  // empty object is a valid case.
  EXPECT_EQ(Must(load("[" + Repeat("{},", 50) + "{}]")).size(), 50U);
}

TEST(TriggerEvalUnixTest, AFetchedSkillCannotLinkItsCasesToAHostFile) {
  const test::TempDir root;
  const Skill skill{.Name = "a", .Path = test::WriteSkill(root, "a")};
  root.Write("host/triggers.json", R"([{"prompt": "private"}])");
  // The link replaces the whole evals folder, so the case file itself is an ordinary file outside
  // the skill.
  ASSERT_OK(os::Symlink(root.Path("host"), root.Path("a/evals")));
  EXPECT_OK(LoadTriggerCases(skill, Links::kFollow));
  // A refused link reads like a missing file, so the message does not reveal that the target
  // exists.
  EXPECT_THAT(LoadTriggerCases(skill, Links::kRefuse), FailsWith("\"a\" has no evals/triggers.json"));
}

TEST(TriggerEvalTest, ShowsTheCatalogueLineAndCountsAnswersThatBeginWithYes) {
  // Each prompt doubles as the model's answer. " yes." counts as yes despite the space and the
  // full stop, while "Y" does not and misses its expected trigger.
  const std::vector<TriggerCase> cases = {
      {" yes.", true}, {"Y", true}, {"no", false}, {"Yes, I would", true}};
  std::string last;
  const TriggerEval eval =
      Must(RunTriggerEval(Context::Background(), {.Name = "sql", .Description = "Formats SQL."}, cases,
                          [&](const Context&, std::string_view prompt) -> Result<std::string> {
                            last = prompt;
                            // The request is the last line of the question, so this returns the
                            // case's prompt.
                            return std::string(CutLast(prompt, "\n").After);
                          }));
  // Three of the four cases match their expectation.
  EXPECT_EQ(eval.PassRate, 75);
  EXPECT_EQ(json::Encode(eval.Results[1]),
            R"({"prompt":"Y","should_trigger":true,"triggered":false,"pass":false})");
  EXPECT_THAT(
      last, ::testing::EndsWith("ignore the rest.\n- `sql` — Formats SQL.\n\nA user sends the request below. "
                                "Would you load that skill to handle it? Answer with exactly one word: "
                                "YES or NO.\n\nRequest:\nYes, I would"));
}

}  // namespace
}  // namespace qv::skills
