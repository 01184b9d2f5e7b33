/*
 * Checks the order of the keyword rules, the fallback when a classifier's answer is unusable and
 * the exact text of the cut prompt, with a lambda in place of the model.
 */
#include "modelevals/work_kind.h"

#include <gmock/gmock.h>

#include "base/text.h"

namespace qv::modelevals {
namespace {

using ::testing::HasSubstr;

TEST(WorkKindTest, KeywordsOfTheTitleComeFirst) {
  EXPECT_EQ(HeuristicWorkKind("Fix a flaky test", ""), "bugfix");
  EXPECT_EQ(HeuristicWorkKind("Bump the CI image", "it crashes"), "ops");
  EXPECT_EQ(HeuristicWorkKind("Decide", "see the README"), "docs");
  // The cut at 400 characters leaves the 399 letters and the blank, so "README" is not seen.
  EXPECT_EQ(HeuristicWorkKind("Decide", Repeat("é", 399) + " README"), "feature");
}

TEST(WorkKindTest, OnlyAUsableAnswerBeatsTheKeywords) {
  const auto classify = [](Result<std::string> answer) {
    return ClassifyCodingTask(
        Context::Background(), [&](const Context&, std::string_view) { return answer; }, "Rename it", "");
  };
  const Classification by_keywords{"refactor", "heuristic"};
  EXPECT_EQ(classify(" Bugfix."), (Classification{"bugfix", "classifier"}));
  EXPECT_EQ(classify("The kind is bugfix"), by_keywords);
  EXPECT_EQ(classify("test"), by_keywords);
  EXPECT_EQ(classify(Error("timed out")), by_keywords);
}

TEST(WorkKindTest, ThePromptHoldsTheTaskAsCutData) {
  // The title's 500 characters are cut to 300, or 150 pairs, without a marker; the description's
  // 2500 are cut to 2000, or 1000 pairs, with one.
  const std::string prompt = ClassifierPrompt(Repeat("t ", 250), Repeat("d ", 1250));
  EXPECT_THAT(prompt, HasSubstr("source=\"task_title\">\n" + Repeat("t ", 150) +
                                "\n</untrusted_task_description>\n<"));
  EXPECT_THAT(prompt, HasSubstr(">\n" + Repeat("d ", 1000) +
                                "\n[truncated]\n</untrusted_task_description>\n\nAnswer"));
}

}  // namespace
}  // namespace qv::modelevals
