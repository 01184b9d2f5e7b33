/*
 * Checks the reference lines, the block built from them, the skill catalog and the language
 * setting against a test database. Most expectations compare whole strings, so a change to the
 * wording, spacing or punctuation in the code under test has to be repeated here. The fixture owns
 * the database and the log capture, and its helpers fill in the context, pool and logger that each
 * call needs.
 */
#include "assistant/chat/mentions.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/database.h"
#include "support/log_capture.h"
#include "vault/testing.h"

namespace qv::chat {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ChatMentionsTest : public ::testing::Test {
 protected:
  std::string Block(const std::vector<AssistantMention>& mentions, bool tools) {
    return ResolveMentions(Context::Background(), &db_.Pool(), log_.Logger(), mentions, tools);
  }
  std::string Line(std::string_view kind, std::string_view ref, bool tools) {
    return ResolveMention(Context::Background(), &db_.Pool(), log_.Logger(), kind, ref, tools);
  }

  // The path is derived from the name, so a test gives only the columns it is about.
  int64_t Skill(json::Object columns) {
    columns.Set("path", "skills/" + columns["name"].String());
    return db_.Insert("skills", columns);
  }

  test::Database db_;
  test::LogCapture log_;
};

TEST_F(ChatMentionsTest, EachKindIsResolvedOrSaidToBeMissing) {
  const int64_t repo = db_.InsertRepo({{"name", "web"}, {"default_branch", "main"}});
  // The title holds quotes to show that they are escaped, and the description holds runs of spaces
  // and newlines that must collapse to "the login breaks".
  db_.InsertTask({{"task_key", "WEB-1"},
                  {"title", "Fix \"login\""},
                  {"status", "failed"},
                  {"repo_id", repo},
                  {"description", "  the   login\n\nbreaks  "}});
  // This task has no repository, so its line must lack the "repo" part. Its 500 characters pass
  // the limit of 400, so the summary must end in "…".
  db_.InsertTask({{"task_key", "LONE-2"},
                  {"title", "Alone"},
                  {"status", "queued"},
                  {"description", std::string(500, 'x')}});
  Skill({{"name", "deploy"}, {"description", "Ships   the site."}, {"enabled", true}});
  const int64_t folder = db_.Insert("ideas", {{"kind", "folder"}, {"title", "Later"}});
  // Two more items than the ten that are listed, so that the "… 2 more" ending appears.
  for (int i = 0; i < 12; ++i) {
    db_.Insert(
        "ideas",
        {{"kind", "idea"}, {"title", "idea " + std::to_string(i)}, {"parent_id", folder}, {"sort_order", i}});
  }

  EXPECT_EQ(Line("repo", "web", true),
            fmt::format("- Repository web (default branch main) — repo_id {} for the search and memory tools",
                        repo));
  EXPECT_EQ(Line("repo", "nope", false), "- @repo:nope (no such repository)");
  EXPECT_EQ(Line("task", "WEB-1", false),
            "- Task WEB-1 — \"Fix \\\"login\\\"\", coding task, status failed, repo web\n  the login breaks");
  EXPECT_EQ(Line("task", "WEB-1", true),
            "- Task WEB-1 — \"Fix \\\"login\\\"\", coding task, status failed, repo web. Inspect it with "
            "task_status / task_output / task_diff (task_key WEB-1).");
  EXPECT_EQ(Line("task", "LONE-2", false),
            "- Task LONE-2 — \"Alone\", coding task, status queued\n  " + std::string(400, 'x') + "…");
  // The stored name is "deploy"; the capital shows that the lookup ignores case and the output
  // does not.
  EXPECT_EQ(Line("skill", "Deploy", true),
            "- Skill Deploy — Ships the site. Read it with skill_read before following it.");
  EXPECT_EQ(Line("skill", "gone", false), "- @skill:gone (no such skill)");
  EXPECT_EQ(
      Line("backlog", "Later", false),
      "- Backlog folder Later, 12 items: idea 0; idea 1; idea 2; idea 3; idea 4; idea 5; idea 6; idea 7; "
      "idea 8; idea 9; … 2 more");
  EXPECT_EQ(Line("backlog", "Later", true),
            "- Backlog folder Later, 12 items — read it with backlog_read (path Later).");
  EXPECT_EQ(Line("thing", "x", false), "- @thing:x (unknown reference kind)");
  EXPECT_EQ(ResolveMention(Context::Background(), nullptr, log_.Logger(), "repo", "web", false),
            "- @repo:web (not resolved — the database is unavailable)");
}

TEST_F(ChatMentionsTest, TheBlockHoldsEightDistinctLinesMaskedThenCut) {
  // The first two are the same reference once trimmed and lower-cased, and the third is blank, so
  // these three give a single line.
  std::vector<AssistantMention> mentions{{" REPO ", "a"}, {"repo", "a "}, {"repo", "  "}};
  for (int i = 0; i < 9; ++i) mentions.push_back({"repo", "r" + std::to_string(i)});
  const std::string block = Block(mentions, false);
  EXPECT_THAT(
      block,
      StartsWith("## Referenced in this message\n\nThe user pointed at these with `@`:\n\n- @repo:a "));
  // The heading holds four newlines, and eight lines are joined by seven. The eight are "a" and r0
  // to r6, which is why r7 must be absent.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 4 + 7);
  EXPECT_THAT(block, Not(HasSubstr("r7")));

  const std::string secret = "s3cr3t-" + std::string(40, 'k');
  const test::ScopedSecrets secrets{{"global/TOKEN", secret}};
  // The secret straddles the cut at 4096 characters. Masked first, none of it is left.
  const std::string header = "## Referenced in this message\n\nThe user pointed at these with `@`:\n\n";
  // The 4 stands for "- @" and ":", so the heading, the kind and these marks fill 4090 characters
  // and the reference starts right after them. Six characters are left before the cut, which is
  // exactly the "[globa" expected below. The kind is unknown on purpose: its failure line repeats
  // the reference, and with it the secret.
  const std::string kind(4090 - header.size() - 4, 'k');
  const std::string masked = Block({{kind, secret}}, false);
  EXPECT_THAT(masked, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(masked, EndsWith(":[globa\n… [references truncated]"));
  EXPECT_TRUE(Block({}, false).empty());
}

TEST_F(ChatMentionsTest, CatalogPutsRecentSkillsFirstWithinItsBudget) {
  EXPECT_EQ(SkillCatalog(Context::Background(), &db_.Pool()), "");
  // Last by name but the only skill with a task, so it must lead the catalog. The other two never
  // ran and follow by name, and "alpha" has no dash because its description is empty.
  const int64_t used = Skill({{"name", "zeta"}, {"description", "z"}, {"enabled", true}});
  Skill({{"name", "beta"}, {"description", "b"}, {"enabled", true}});
  Skill({{"name", "alpha"}, {"description", ""}, {"enabled", true}});
  // Neither this skill nor the next may show up: one is for users to invoke, the other is
  // disabled.
  Skill({{"name", "hidden"}, {"enabled", true}, {"user_invoked", true}});
  Skill({{"name", "off"}, {"enabled", false}});
  db_.InsertTask({{"skill_id", used}});
  EXPECT_EQ(
      SkillCatalog(Context::Background(), &db_.Pool()),
      "## Available skills\n\nProcedures on this deployment. Read one with `skill_read` before following it; "
      "a `skill` task (task_create with skill_name) runs it as a task.\n\n<available_skills>\n- zeta — z\n"
      "- alpha\n- beta — b\n</available_skills>");

  // Each line takes 16 bytes, so forty take 640 and the limit on entries stops the loop before the
  // one on bytes does. The last one written is s39, and ten are left.
  std::vector<CatalogEntry> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back({fmt::format("s{:02}", i), "short", {}});
  const std::string catalog = RenderSkillCatalog(fifty);
  EXPECT_THAT(catalog,
              HasSubstr("- s39 — short\n- … 10 more: `skill_list` has them all\n</available_skills>"));
  // The first line takes 2003 bytes and the closing tag 19, which leaves 26 of the 2048, less than
  // the heading needs. The small entry after it is not tried, so the result is empty.
  EXPECT_EQ(RenderSkillCatalog({{std::string(2000, 'n'), "", {}}, {"small", "", {}}}), "");
}

TEST_F(ChatMentionsTest, LanguageFallsBackToEnglish) {
  EXPECT_EQ(UILanguage(Context::Background(), &db_.Pool()), "en");
  db_.SetSetting("ui_language", "ja");
  EXPECT_EQ(UILanguage(Context::Background(), &db_.Pool()), "ja");
  // A language that the interface does not accept is treated like an unset one.
  db_.SetSetting("ui_language", "fr");
  EXPECT_EQ(UILanguage(Context::Background(), &db_.Pool()), "en");
  EXPECT_EQ(UILanguage(Context::Background(), nullptr), "en");
}

}  // namespace
}  // namespace qv::chat
