/*
 * Checks the texts that an imported item turns into. Two helpers supply a fixed integration and a
 * fixed item, and each test changes just the fields it is about. Titles, descriptions, labels and
 * key parts are compared as plain values. The key search alone uses a database, since its result
 * depends on the tasks already stored there.
 */
#include "intake/trackers/render.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/config/testing.h"
#include "support/database.h"

namespace qv::trackers {
namespace {

using ::testing::ElementsAre;

// The templates, the key prefix and the repository stay unset, so tests start from the built-in
// behaviour.
Integration Azure() {
  Integration integration;
  integration.Kind = "azure_devops";
  integration.Name = "Boards";
  integration.Slug = "boards";
  return integration;
}

// The description has blanks at both ends, which lets the footer test see that the built-in text
// trims it.
connectors::Item Bug() {
  return {.ExternalID = "4711",
          .Key = "4711",
          .Rev = "3",
          .Title = "Login fails",
          .DescriptionMD = "  Steps:\n1. open  ",
          .State = "Active",
          .Type = "Bug",
          .Priority = 2,
          .Assignee = "Ann",
          .URL = "https://dev.example/4711",
          .Labels = {"auth", "ui"}};
}

TEST(ImportRenderTest, TitlesComeFromTheTemplateOrTheFallback) {
  Integration integration = Azure();
  EXPECT_EQ(RenderTitle(integration, Bug()), "4711: Login fails");
  // The last path leads nowhere and renders to nothing; the blank it leaves at the end has to be
  // trimmed away.
  integration.TitleTemplate = "[{{name}}] {{type}} p{{priority}} {{labels}} {{nothing.here}}";
  EXPECT_EQ(RenderTitle(integration, Bug()), "[Boards] Bug p2 auth, ui");
  // The template is not blank but its result is, which reaches the fallback of label and key.
  integration.TitleTemplate = " {{missing}} ";
  EXPECT_EQ(RenderTitle(integration, Bug()), "Azure DevOps 4711");
  integration.Kind = "jira";
  EXPECT_EQ(RenderTitle(integration, Bug()), "jira 4711");
  integration.TitleTemplate = "{{title}}";
  connectors::Item long_title = Bug();
  // Each "é" takes two bytes in UTF-8, so this tells a limit of 512 characters from one of 512
  // bytes.
  long_title.Title = Repeat("é", 600);
  EXPECT_EQ(RenderTitle(integration, long_title), Repeat("é", 512));
}

TEST(ImportRenderTest, TheBuiltInDescriptionEndsInAFooter) {
  Integration integration = Azure();
  EXPECT_EQ(RenderDescription(integration, Bug()),
            "Steps:\n1. open\n\n---\nImported from Azure DevOps **4711** — https://dev.example/4711\n"
            "Type: Bug · State: Active · Priority: 2 · Assignee: Ann\n");
  // Nothing but the key is usable: the priority of 5 is out of range, and the dashes have to stand
  // in for it and for the empty fields.
  connectors::Item bare{.Key = "9", .Priority = 5};
  EXPECT_EQ(RenderDescription(integration, bare),
            "---\nImported from Azure DevOps **9** — \nType: — · State: — · Priority: — · Assignee: —\n");
  // The template's outer blanks go, the empty description leaves nothing before the bar, and the
  // priority of 0 is printed as a number.
  integration.DescriptionTemplate = "  {{description_md}}|{{priority}}  ";
  bare.Priority = 0;
  EXPECT_EQ(RenderDescription(integration, bare), "|0") << "the rendered template is kept as it comes out";
}

TEST(ImportRenderTest, LabelsStartWithTheSourceAndHoldNoneTwice) {
  Integration integration = Azure();
  connectors::Item item = Bug();
  item.Type = " Feature ";
  // The type is " Feature ", so the tag "feature" repeats it once trimmed and lowered. " UI "
  // repeats "UI", the empty tag is dropped, and the 60 letters are cut to 48.
  item.Labels = {"feature", "UI", " UI ", "", std::string(60, 'x')};
  EXPECT_THAT(LabelsFor(integration, item),
              ElementsAre("source:azure_devops", "feature", "UI", std::string(48, 'x')));
  item.Labels.clear();
  // 20 tags are more than fit, and the total of 12 includes the source and the type.
  for (int i = 0; i < 20; ++i) item.Labels.push_back(fmt::format("tag{}", i));
  EXPECT_EQ(LabelsFor(integration, item).size(), 12U);
  // Switching label import off drops the type too, not just the tags.
  integration.ImportLabels = false;
  EXPECT_THAT(LabelsFor(integration, item), ElementsAre("source:azure_devops"));
}

// "#!?" and the empty text both have nothing left to keep, which is when "ITEM" steps in.
TEST(ImportRenderTest, KeyPartsKeepLettersDigitsAndDashes) {
  for (const auto& [given, part] :
       std::initializer_list<std::pair<std::string, std::string>>{{"my team_x", "MYTEAM-X"},
                                                                  {" ado-1 ", "ADO-1"},
                                                                  {"#!?", "ITEM"},
                                                                  {"", "ITEM"},
                                                                  {"Über7", "BER7"}}) {
    EXPECT_EQ(SanitizeKeyPart(given), part) << Quoted(given);
  }
}

class TaskKeyTest : public ::testing::Test {
 protected:
  // The search only reads, so the pool can stand in for a transaction. Nothing is reserved: asking
  // twice without an insert gives the same key.
  std::string Key(const Integration& integration, const connectors::Item& item) const {
    return test::Must(UniqueTaskKey(Context::Background(), db_.Pool(), integration, item));
  }

  test::ScopedConfig config_;
  test::Database db_;
};

TEST_F(TaskKeyTest, TheFirstFreeKeyInTheRepositoryIsTaken) {
  Integration integration = Azure();
  const int64_t repo = db_.InsertRepo();
  integration.RepoID = repo;
  EXPECT_EQ(Key(integration, Bug()), "ADO-4711");
  db_.InsertTask({{"task_key", "ADO-4711"}, {"repo_id", repo}});
  db_.InsertTask({{"task_key", "ADO-4711-2"}, {"repo_id", repo}});
  // The same key without a repository must not block the one in `repo`, so -3 is still free there.
  db_.InsertTask({{"task_key", "ADO-4711-3"}});
  EXPECT_EQ(Key(integration, Bug()), "ADO-4711-3") << "a task without a repository is elsewhere";
  // Stored in lower case, this key now blocks -3 and moves the search on to -4.
  db_.InsertTask({{"task_key", "ado-4711-3"}, {"repo_id", repo}});
  EXPECT_EQ(Key(integration, Bug()), "ADO-4711-4") << "a key taken in other letters is taken";
  // Without a repository the search sees just the one task inserted without one, which holds -3,
  // so the bare key is free.
  integration.RepoID.reset();
  EXPECT_EQ(Key(integration, Bug()), "ADO-4711");
  db_.InsertTask({{"task_key", "ADO-4711"}});
  EXPECT_EQ(Key(integration, Bug()), "ADO-4711-2");

  integration.TaskKeyPrefix = " my team_x ";
  connectors::Item long_key = Bug();
  long_key.Key = std::string(80, 'K');
  const std::string base = Key(integration, long_key);
  // "MYTEAM-X-" has 9 characters, so 47 of the 80 letters fit into the 56.
  EXPECT_EQ(base, Cap("MYTEAM-X-" + std::string(80, 'K'), 56));
  // Fills the bare key and the suffixes 2 to 49, which uses up every checked candidate and leaves
  // "-50".
  for (int i = 1; i <= 49; ++i) db_.InsertTask({{"task_key", i == 1 ? base : fmt::format("{}-{}", base, i)}});
  EXPECT_EQ(Key(integration, long_key), base + "-50");
}

}  // namespace
}  // namespace qv::trackers
