/*
 * Checks LineDiff on small texts and at its limits, and DiffSkillFiles on one pair of file sets.
 */
#include "skills/incoming/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace qv::skills {
namespace {

using ::testing::ElementsAre;

TEST(LineDiffTest, ListsEveryLineAndAnAdditionBeforeItsRemoval) {
  EXPECT_EQ(LineDiff("a\nb", "a\nc"), "  a\n+ c\n- b\n");
  EXPECT_EQ(LineDiff("x\na\nb", "a\nb\ny"), "- x\n  a\n  b\n+ y\n");
  // A carriage return before the line feed makes no difference, and the empty text after the last
  // line feed counts as a line, shown as "  ".
  EXPECT_EQ(LineDiff("a\r\n", "a\n"), "  a\n  \n");
}

TEST(LineDiffTest, IsBounded) {
  // 1999 lines of 61 bytes are 121,939 bytes: few enough lines to compare, too many bytes to print
  // whole. One more line feed tips the comparison into refusal.
  const std::string lines = Repeat(Repeat("x", 60) + "\n", 1999);
  EXPECT_EQ(LineDiff(lines + "\n", lines), "(SKILL.md too large to diff line by line)");
  const std::string diff = LineDiff(lines, lines);
  EXPECT_THAT(diff, ::testing::EndsWith("x\n… (truncated)\n"));
  EXPECT_LT(diff.size(), 65'536U + 100);
}

TEST(DiffSkillFilesTest, SortsPathsByWhatHappenedToThem) {
  const SkillDiff diff = DiffSkillFiles({{"SKILL.md", "s"}, {"gone", ""}, {"edited", "1"}},
                                        {{"SKILL.md", "s"}, {"new", ""}, {"edited", "2"}});
  EXPECT_THAT(diff.Added, ElementsAre("new"));
  EXPECT_THAT(diff.Removed, ElementsAre("gone"));
  EXPECT_THAT(diff.Changed, ElementsAre("edited"));
  EXPECT_EQ(diff.SkillMD, "");
}

}  // namespace
}  // namespace qv::skills
