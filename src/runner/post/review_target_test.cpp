/*
 * Checks the review prompt and the "since" parameter through the public functions, with plain
 * values and no database. Sources are built with designated initializers, so a field that a case
 * leaves out has its default, and the fields named are the ones that steer the choice of text.
 */
#include "runner/post/review_target.h"

#include <utility>

#include <gmock/gmock.h>

namespace qv::runner {
namespace {

using ::testing::EndsWith;

TEST(ReviewTargetTest, NamesThePlaceOfEveryKindOfRun) {
  // Only the end of each block is compared, which is enough to tell the texts apart and also shows
  // whether the list of earlier edits was appended. The first case sets Preexisting on a hosted
  // source and still ends with the target's own sentence, so the list must stay out there.
  const std::pair<PostActionSource, std::string> cases[] = {
      {{.Branch = "b", .Base = "c", .Preexisting = {"x"}},
       "(`git log c..HEAD`); `c` is the default-branch commit the run started from.\n"},
      {{.Branch = "b"},
       "`b` (detached). Its changes are the diff from the merge-base with the default branch to HEAD.\n"},
      {{.Base = "c", .Worktree = "w"}, "never edit, stage, commit or switch anything in it.\n"},
      {{.Branch = "b", .Base = "c", .Flow = "commit", .Local = true},
       "since commit `c` (`git diff c`, uncommitted changes included).\n"},
      {{.Branch = "b", .Base = "c", .Local = true},
       "`git diff c...b`, `git log c..b` — and never switch branches.\n"},
      {{.Base = "c", .Local = true, .Preexisting = {"x", "y"}}, "into its commit:\n- `x`\n- `y`\n"},
      {{.Worktree = "w", .InPlace = true},
       "UNCOMMITTED in this checkout: `git status`, `git diff HEAD`, plus the untracked files status lists. "
       "Read it strictly read-only.\n"},
      {{.Branch = "b", .Base = "c", .InPlace = true},
       "`git diff HEAD`); `c` is the default-branch commit the run started from.\n"},
      {{.Branch = "b", .InPlace = true},
       "to HEAD, plus any uncommitted edits (`git status`, `git diff HEAD`).\n"},
      {{.Branch = "b", .Base = "c", .Local = true, .InPlace = true},
       "plus the untracked files `git status` lists).\n"},
      {{.InPlace = true},
       "is in this checkout: `git status`, `git diff HEAD`, plus the untracked files status lists. Read it "
       "strictly read-only.\n"},
  };
  for (const auto& [source, ending] : cases) EXPECT_THAT(ReviewTargetBlock("AB-1", source), EndsWith(ending));
  EXPECT_EQ(ReviewTargetBlock("AB-1", {.Base = "c"}), "");
  // A local source without a base yields no block at all, even though it has a branch and an entry
  // in Preexisting.
  EXPECT_EQ(ReviewTargetBlock("AB-1", {.Branch = "b", .Local = true, .Preexisting = {"x"}}), "");
}

TEST(ReviewTargetTest, SinceIsFilledOnlyWhereItIsWantedAndReachable) {
  const std::vector<skills::SkillParam> declared = {{.Name = "since"}};
  // Local and with a base, this source is reachable, so the next three checks vary only the given
  // value and the declaration.
  const PostActionSource local{.Base = "c", .Local = true};
  EXPECT_EQ(FillSinceParam({}, declared, local).at("since"), "c");
  EXPECT_EQ(FillSinceParam({{"since", "v1"}}, declared, local).at("since"), "v1");
  EXPECT_TRUE(FillSinceParam({}, {}, local).empty());
  // The base is known here, but the work lies uncommitted in a hosted worktree, so "since" must
  // stay unset.
  EXPECT_TRUE(FillSinceParam({}, declared, {.Base = "c", .Worktree = "w"}).empty());
}

}  // namespace
}  // namespace qv::runner
