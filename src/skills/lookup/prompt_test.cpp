/*
 * Compares rendered prompt text with the exact wording and spacing expected. Together the tests
 * cover both ways to present parameters, both ways to deliver supporting files, and the length
 * limit of a catalog line. Supporting files are real ones in a temporary folder, since the
 * renderer reads them from disk.
 */
#include "skills/lookup/prompt.h"

#include <string>

#include "base/text.h"
#include "skills/format/testing.h"
#include "support/matchers.h"

namespace qv::skills {
namespace {

using ::testing::EndsWith;

TEST(PromptTest, ListsParametersByMode) {
  // `tag` is required and has a default, which sets the modes apart: called, it counts as missing;
  // attached, its default is shown.
  const Skill skill{.Name = "notes",
                    .Description = "Writes",
                    .Body = "Write.",
                    .Params = {{"tag", "which\none", true, "v1"}, {"tone"}}};
  EXPECT_EQ(RenderCalledSkillBlock(skill, {{"tone", "a\r\nb"}, {"x", "y"}}, {}), R"(## Skill: notes
_Writes_

### Parameters for this call
Use these values. Do not ask for them and do not invent others.

- `tag` = (not provided)  — which
one
- `tone` = a
  b
- `x` = y  — (not declared by this skill)

Missing required parameter(s): tag. Do NOT guess a value: stop and report which one is missing.

Write.)");
  EXPECT_THAT(
      RenderAttachedSkillBlock(skill),
      EndsWith(
          "gives none.\n\n- `tag` (required by the skill; default v1)  — which\n  one\n- `tone`\n\nWrite."));
  // Without parameters or files, both optional sections vanish with their headings.
  EXPECT_EQ(RenderCalledSkillBlock({.Name = "a", .Description = "b", .Body = "c"}, {}, {}),
            "## Skill: a\n_b_\n\nc");
}

TEST(PromptTest, PointsAtInstalledFilesOrInlinesWhatFits) {
  test::TempDir dir;
  // The first two links are relative and get rewritten; the anchor, the URL and the absolute path
  // must survive unchanged.
  const Skill skill{.Path = test::WriteSkill(dir, "s"),
                    .Body = "[a](./a.md) ![b](../b) [c](#c) [d](x://d) [e](/e)"};
  // The sizes probe the budget of 8192 bytes. This file takes 8001 and leaves 191, so `b.md` with
  // 192 is one byte too long, while `c.MD` with 191 fits exactly. Its upper-case extension counts
  // as Markdown too.
  dir.Write("s/a.md", std::string(8000, ' ') + "A");
  dir.Write("s/b.md", std::string(192, 'b'));
  dir.Write("s/c.MD", std::string(190, ' ') + "C");
  dir.Write("s/run.sh", "");

  EXPECT_THAT(
      RenderAttachedSkillBlock(skill, ".claude\\skills\\s"),
      EndsWith("_\n\nSupporting files for this skill are at `.claude/skills/s/` (a.md, b.md, c.MD, run.sh) — "
               "read them when the instructions reference them; never improvise their contents.\n\n"
               "[a](.claude/skills/s/a.md) ![b](.claude/skills/b) [c](#c) [d](x://d) [e](/e)"));
  EXPECT_THAT(RenderAttachedSkillBlock(skill),
              EndsWith(skill.Body +
                       "\n\n### Supporting file: a.md\nA\n\n### Supporting file: c.MD\nC\n\n"
                       "This skill also ships b.md, run.sh, which could not be provided in this run — do "
                       "not improvise their contents; say so if the instructions depend on them."));
}

TEST(PromptTest, CatalogLinesAreShort) {
  // Each "é" takes two bytes in UTF-8, so these 400 bytes fit only if the limit counts characters.
  const std::string fits = Repeat("é", 200);
  EXPECT_EQ(CatalogLine({.Name = "a", .Description = fits}), "- `a` — " + fits + "\n");
  EXPECT_EQ(CatalogLine({.Name = "a", .Description = fits + "x"}), "- `a` — " + fits + "…\n");
  // With a blank description the short one serves, its line break folded into one blank to keep
  // the entry on one line.
  EXPECT_EQ(CatalogLine({.Name = "a", .Description = " ", .ShortDescription = "b\r\nc"}), "- `a` — b c\n");
}

}  // namespace
}  // namespace qv::skills
