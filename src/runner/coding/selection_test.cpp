/*
 * Tests the selection through its public functions: the order of candidates, the fallback after a
 * failure, the resumed path, the reading of settings and the derivation of a topic. Selection
 * tests change the fixture's members and then call Select, which builds a new input each time.
 */
#include "runner/coding/selection.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/collections.h"
#include "base/text.h"
#include "runner/coding/topic.h"
#include "support/database.h"

namespace qv::runner::coding {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

class SelectionTest : public ::testing::Test {
 protected:
  // Recall is a temporary bound to a reference member; it lives until the call returns.
  SelectedPrompt Select() const {
    return SelectAttemptContext(
        {.Config = config_, .Prompt = prompt_, .RepoID = 7, .Scope = scope_, .Recall = {}});
  }

  contextselect::Config config_ = contextselect::DefaultConfig();
  PromptInput prompt_{.TaskKey = "AB-1", .Title = "Mend the (Parser)."};
  taskscope::Scope scope_{.Repos = {{.ID = 7, .Name = "app", .Role = "primary"}}};
};

TEST_F(SelectionTest, RanksTheFailureThenTheRepositoryThenWhatTheTaskNames) {
  // The blank line and the blank paragraph yield no items but use up an index, hence the ids that
  // end in 2.
  prompt_.RepoMap = "the lexer.cpp\n\nparser.cpp";
  prompt_.CompactedContext = "Tried it.\n\n \n\nNEXT STEP: again.";
  prompt_.ErrorContext = "It broke.";
  const SelectedPrompt selected = Select();
  std::vector<std::string> ids = Transform(selected.Manifest.Entries, &contextselect::Entry::ID);
  // The position of the repository is not compared here. Two map lines, two paragraphs and the
  // error make the five that remain.
  std::erase(ids, "repository:7");
  EXPECT_THAT(ids, SizeIs(5));
  const auto position = [&](std::string_view id) { return std::ranges::find(ids, id) - ids.begin(); };
  EXPECT_LT(position("repository-map:0002"), position("repository-map:0000"));
  EXPECT_LT(position("prior-attempt-error"), position("prior-attempt-summary:2"));
  EXPECT_LT(position("prior-attempt-summary:2"), position("prior-attempt-summary:0"));
  EXPECT_EQ(CountOf(selected.Text, "It broke."), 1U);
  EXPECT_THAT(selected.Text,
              HasSubstr("app (repo_id=7) — primary; read-only; checkout not_requested; index "));
}

TEST_F(SelectionTest, AFailedSelectionStillCarriesTheContractAndTheTask) {
  prompt_.RepoMap = "parser.cpp";
  prompt_.ApprovedPlan = "The plan.";
  prompt_.SkillBlock = "The skill.";
  // With no repositories in scope, the required identity item is added and the selection fails,
  // which forces the fallback.
  scope_ = {};
  const SelectedPrompt selected = Select();
  EXPECT_THAT(selected.Manifest.Error, AllOf(HasSubstr("repository-identity"), EndsWith("repository_scope")));
  EXPECT_THAT(selected.Text, AllOf(HasSubstr("The plan."), HasSubstr("Mend the"), EndsWith("The skill."),
                                   Not(HasSubstr("parser.cpp"))));
}

TEST_F(SelectionTest, AResumedSessionGetsItsFailureWhateverTheEnvelope) {
  prompt_.Continuation = true;
  prompt_.RepoMap = "parser.cpp";
  // No error means no candidates, and the repository map is not offered as one, so the text is the
  // bare prompt.
  EXPECT_EQ(Select().Text, BuildPrompt(prompt_));

  prompt_.ErrorContext = Repeat("broke ", 2000);
  const SelectedPrompt fitting = Select();
  EXPECT_EQ(fitting.Manifest.Error, "");
  // One repetition fewer than was put in, so trimming at the end of the error does not matter.
  EXPECT_THAT(fitting.Text, HasSubstr(Repeat("broke ", 1999)));
  // Too small for the error, yet the text stays equal because the fallback has the same layout as
  // the selected prompt.
  config_.Capacity = 10000;
  EXPECT_NE(Select().Manifest.Error, "");
  EXPECT_EQ(Select().Text, fitting.Text);
}

TEST(ContextConfigTest, AnUnusableSettingLeavesItsDefault) {
  const test::Database db;
  db.SetSetting("context_capacity_tokens", "32000");
  db.SetSetting("context_evidence_tokens", 5);
  // An object cannot serve as a number, so this limit keeps its default, while the numeric string
  // above is accepted.
  db.SetSetting("context_tools_reserve_tokens", json::Object());
  contextselect::Config want = contextselect::DefaultConfig();
  want.Capacity = 32000;
  want.Budgets["evidence"] = 5;
  EXPECT_EQ(json::Encode(ContextConfig(Context::Background(), db.Pool())), json::Encode(want));
}

TEST(DeriveTopicTest, IsTheFolderWithTheMostFilesOrTheFirstOfThem) {
  using Paths = std::vector<std::string>;
  // Whitespace and backslashes are normalised, so src gets two votes and docs one.
  EXPECT_EQ(DeriveTopic(Paths{"docs/x.md", "src/a.txt", " src\\b.txt", "README.md"}), "src");
  // Both folders have two files; web wins because it is seen first.
  EXPECT_EQ(DeriveTopic(Paths{"./web/a.txt", "api/c.txt", "api/d.txt", "web/b.txt"}), "web");
  EXPECT_EQ(DeriveTopic(Paths{"README.md", "./a"}), std::nullopt);
}

}  // namespace
}  // namespace qv::runner::coding
