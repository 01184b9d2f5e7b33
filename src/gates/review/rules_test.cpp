/*
 * Checks the path of a review rule from file text to prompt text. LoadRuleFiles turns front matter
 * into rules, GlobMatch decides whether a pattern fits a path, and MatchRules and RulesSection
 * combine the two into a section for the reviewer. The tests share no state and build their inputs
 * in memory. Messages and sections are compared whole, so a change of wording or order fails here.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/utf8.h"
#include "gates/review/review.h"

namespace qv::review {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Names(const std::vector<Rule>& rules) {
  std::vector<std::string> names;
  for (const Rule& rule : rules) names.push_back(rule.Name);
  return names;
}

TEST(ReviewRulesTest, LoadsRulesByFolderPrecedence) {
  StringMap<std::string> files{
      {".qvk/review-rules/security.md", "---\nname: security\npatterns: '**'\n---\nFirst."},
      {".qvk/review-rules/checks.md",
       "\xEF\xBB\xBF---\r\ndescription: \"Quoted \"\r\npatterns: [*.py, 'cmd/**', \"{a,b}/*.go\"]\r\n---  "
       "\r\n\r\n"
       "Body text.\r\n"},
      {".qvk/review-rules/sub/deep.md", "---\npatterns: x\n---\n"},
      {".qvk/review-rules/upper.MD", "---\npatterns: x\n---\n"},
      {".diffray/rules/security.md", "---\nname: security\npatterns: x\n---\nSecond."},
      {".diffray/rules/list.md",
       "---\n# a comment\nname: listed\npatterns:\n  - src/**/*.ts\n  - \"*.{ts,tsx}\"\nother: y\n  - "
       "ignored\n---"},
      {".diffray/rules/broken.md", "---\njust words\n---\n"},
      {".diffray/rules/open.md", "---\nname: open\n"},
      {".diffray/rules/none.md", "no front matter"},
      {".diffray/rules/empty.md", "---\nname: empty\npatterns:\n---\n"},
      {"docs/other.md", "---\npatterns: x\n---\n"},
  };
  LoadedRules loaded = LoadRuleFiles(files);
  // The .qvk rules come before the .diffray ones, in path order within a folder, and win when both
  // define the same name. checks.md gives no name, so its file name is used. Files in a subfolder,
  // with an upper-case extension or under docs are skipped without a problem.
  EXPECT_THAT(Names(loaded.Rules), ElementsAre("checks", "security", "listed"));
  const Rule& checks = loaded.Rules[0];
  EXPECT_EQ(checks.Description, "Quoted");
  EXPECT_THAT(checks.Patterns, ElementsAre("*.py", "cmd/**", "{a,b}/*.go"));
  EXPECT_EQ(checks.Body, "Body text.");
  EXPECT_EQ(checks.File, ".qvk/review-rules/checks.md");
  EXPECT_EQ(loaded.Rules[1].Body, "First.");
  // The line "other: y" ends the patterns list, so the "ignored" item after it is not taken as a
  // pattern.
  EXPECT_THAT(loaded.Rules[2].Patterns, ElementsAre("src/**/*.ts", "*.{ts,tsx}"));
  EXPECT_EQ(loaded.Rules[2].Body, "");

  // Problem holds an error although three rules were loaded: a bad file does not discard the good
  // ones.
  ASSERT_FALSE(loaded.Problem.has_value());
  EXPECT_EQ(loaded.Problem.error().Message(),
            ".diffray/rules/broken.md: frontmatter line \"just words\" is not key: value\n"
            ".diffray/rules/empty.md: no patterns\n"
            ".diffray/rules/none.md: no frontmatter\n"
            ".diffray/rules/open.md: frontmatter is not closed");
}

TEST(ReviewRulesTest, MatchesFilePatterns) {
  struct Case {
    std::string Pattern;
    std::string Path;
    bool Want;
  };
  for (const Case& c : std::vector<Case>{
           {"*.py", "tools/build.py", true},
           {"*.py", "setup.py", true},
           {"*.PY", "setup.py", false},
           {"docs/*.md", "docs/a.md", true},
           {"docs/*.md", "docs/x/a.md", false},
           {"src/**/*.ts", "src/a.ts", true},
           {"src/**/*.ts", "src/x/y/a.ts", true},
           {"src/**/*.ts", "lib/a.ts", false},
           {"src/**", "src", true},
           {"src/**", "src/x/y", true},
           {"src/**/**", "src/x", true},
           {"**", "any/where/at.all", true},
           {"/src/*.py", "src/a.py", true},
           {"./src/*.py", "src/a.py", true},
           {"src/*.py", "src\\a.py", true},
           {"*.{ts,tsx}", "a/b.tsx", true},
           {"{a,b}/{c,d}.md", "b/d.md", true},
           {"{a,b/c.md", "{a,b/c.md", true},
           {"[z-a", "z", false},
           {"[^a]x", "bx", true},
       }) {
    EXPECT_EQ(GlobMatch(c.Pattern, c.Path), c.Want) << c.Pattern << " on " << c.Path;
  }
}

// A rule file comes from the repository, so no pattern in it may cost more than a few alternatives' work:
// one that spells out too many matches nothing, and many "**" still match in the product of the lengths.
TEST(ReviewRulesTest, PatternsFromARepositoryStayCheapToMatch) {
  const std::string alternatives = Repeat("{a,b}", 10);  // 1024 patterns, the most that is accepted.
  EXPECT_TRUE(GlobMatch(alternatives, Repeat("b", 10)));
  // An eleventh group doubles the count to 2048, so the pattern is refused although one of its
  // alternatives fits the path.
  EXPECT_FALSE(GlobMatch(alternatives + "{a,b}", Repeat("b", 11)));
  // Forty groups would spell out 2^40 patterns, so the limit has to act before the expansion is
  // complete.
  EXPECT_FALSE(GlobMatch(Repeat("{a,b}", 40), Repeat("a", 40)));

  const std::string stars = Repeat("**/a/", 12) + "b";
  // The mismatch shows only at the last name, the worst case for a matcher that retries every
  // split of the path.
  EXPECT_FALSE(GlobMatch(stars, Repeat("a/", 60) + "c"));
  EXPECT_TRUE(GlobMatch(stars, Repeat("x/a/", 12) + "b"));
  EXPECT_FALSE(GlobMatch(stars, Repeat("x/a/", 11) + "b"));
}

TEST(ReviewRulesTest, WritesTheSectionForMatchingRules) {
  std::vector<Rule> rules{
      {.Name = "py",
       .Description = "Python care",
       .Patterns = {"*.py"},
       .Body = "Check typing.",
       .File = "x"},
      {.Name = "none", .Patterns = {"*.rs"}, .File = "y"},
      {.Name = "all", .Patterns = {"nothing", "**"}, .File = "z"},
  };
  std::vector<std::string> paths;
  for (int i = 1; i <= 12; ++i) paths.push_back("m" + std::to_string(i) + ".py");
  std::vector<RuleMatch> matches = MatchRules(rules, paths);
  // The *.rs rule fits no path and gets no entry. For "all", one fitting pattern out of two is
  // enough.
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].Files.size(), 12u);
  EXPECT_EQ(matches[1].Rule.Name, "all");

  std::string section = RulesSection(matches, 4000);
  EXPECT_EQ(
      section,
      "\n## Repository review rules\nThis repository asks reviewers to also check the rules below on the "
      "files they apply to.\n\n### py — Python care\nApplies to: `m1.py`, `m2.py`, `m3.py`, `m4.py`, "
      "`m5.py`, `m6.py`, `m7.py`, `m8.py`, `m9.py`, `m10.py` (+2 more)\nCheck typing.\n\n### all\nApplies "
      "to: `m1.py`, `m2.py`, `m3.py`, `m4.py`, `m5.py`, `m6.py`, `m7.py`, `m8.py`, `m9.py`, `m10.py` (+2 "
      "more)\n");
  EXPECT_EQ(RulesSection({}, 4000), "");

  Rule big{.Name = "big", .Patterns = {"**"}, .Body = Repeat("é", 5000)};
  std::string cut = RulesSection(MatchRules({big}, {"a"}), 4000);
  // The limit counts code points, not bytes, as é takes two bytes in UTF-8. The sum is the leading
  // line break, the 4000 kept characters, the space with the ellipsis and the final line break.
  EXPECT_EQ(utf8::Count(cut), 1 + 4000 + 2 + 1);
  EXPECT_THAT(cut, HasSubstr("é …\n"));
}

}  // namespace
}  // namespace qv::review
