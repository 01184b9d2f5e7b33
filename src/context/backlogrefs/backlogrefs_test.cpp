/*
 * Checks three stages in turn: reading mentions out of text, resolving them against a tree in a
 * test database, and rendering folders as prompt blocks. The first and last stage need no database
 * and take literal values. The middle one inserts its tree so that the order of insertion
 * disagrees with the expected order, which shows that depth and sort order decide.
 */
#include "context/backlogrefs/backlogrefs.h"

#include <gmock/gmock.h>

#include "base/collections.h"
#include "base/text.h"
#include "context/backlogrefs/mentions.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "vault/testing.h"

namespace qv::backlogrefs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Texts = std::vector<std::string>;

TEST(BacklogRefsTest, ReadsAnUnquotedPathLongestFirst) {
  // The comma ends "Idées", and its upper-case repeat is dropped. Of seven words at most six are
  // read. Dots alone and a blank in quotes leave no reading, hence no mention.
  for (const auto& [text, readings] : std::vector<std::pair<std::string, std::vector<Texts>>>{
           {"@Backlog: Sprint 3/Auth do it.", {{"Sprint 3/Auth do it", "Sprint 3/Auth do", "Sprint 3/Auth"}}},
           {"@backlog:Idées, then @Backlog: IDÉES", {{"Idées"}}},
           {"@BACKLOG: \"Q3 / Big, Ideas\" @Backlog:`x y`", {{"Q3 / Big, Ideas"}, {"x y"}}},
           {"@Backlog: 1 2 3 4 5 6 7", {{"1 2 3 4 5 6", "1 2 3 4 5", "1 2 3 4", "1 2 3", "1 2", "1"}}},
           {"@Backlog: ... @Backlog: \" \"", {}}}) {
    EXPECT_EQ(Transform(ScanMentions(Texts{text}), &Mention::Candidates), readings) << text;
  }
}

TEST(BacklogRefsTest, WalksTheTreeAndInheritsTheBinding) {
  test::Database db;
  const test::LogCapture log;
  const auto add = [&](std::string_view kind, std::string_view title, std::optional<int64_t> parent,
                       json::Object more = {}) {
    more.Merge({{"kind", kind}, {"title", title}, {"parent_id", parent}});
    return db.Insert("ideas", more);
  };
  const int64_t sprint = add("folder", "Sprint 3", {}, {{"repo_id", db.InsertRepo({{"name", "api"}})}});
  const int64_t auth = add("folder", " Auth ", add("folder", "Ideas", sprint));
  // Inserted after the Ideas below Sprint 3; "Root/Ideas" must still find this one because it lies
  // at the top.
  const int64_t ideas = add("folder", "Ideas", {});
  add("idea", "deep", add("folder", "second", auth, {{"sort_order", 2}}));
  add("idea", "first", auth, {{"sort_order", 1}});

  const Resolved resolved =
      Resolve(Context::Background(), &db.Pool(), log.Logger(),
              Texts{"@Backlog: sprint 3/auth please", "@Backlog: Root/Ideas, @Backlog: Auth, @Backlog: Root",
                    "@Backlog: first of all, @Backlog: FIRST"});
  // "@Backlog: Auth" leads to a folder already listed and adds nothing. "first" names an idea, not
  // a folder, so it stays unresolved.
  ASSERT_THAT(Transform(resolved.Folders, &FolderRef::FolderID), ElementsAre(auth, ideas)) << log.Text();
  EXPECT_THAT(resolved.Unresolved, ElementsAre("Root", "first"));
  EXPECT_EQ(resolved.Folders[0].Path, "sprint 3/auth");
  EXPECT_EQ(resolved.Folders[0].RepoName, "api");
  EXPECT_THAT(Transform(resolved.Folders[0].Items, &Item::Title), ElementsAre("first", "second", "deep"));
  EXPECT_FALSE(resolved.Folders[1].RepoID);
}

TEST(BacklogRefsTest, RendersABoundedList) {
  std::vector<FolderRef> folders = {
      {.Path = "a",
       .FolderID = 1,
       .FolderTitle = "A",
       .RepoName = "api",
       .DefaultBranch = "main",
       .Items =
           {{.ID = 2, .Kind = "idea", .Title = "T", .Content = " x\r\ny ", .Tasked = true, .TaskID = 9}}},
      {.Path = "b", .FolderID = 3, .FolderTitle = "B"}};
  EXPECT_THAT(
      Render(folders),
      ::testing::StartsWith("## Backlog: a\n**Folder:** A (#1)\n**Target Repository:** api (branch: main)\n\n"
                            "### Items in this folder:\n1. [idea] **T** (ID: #2, Status: tasked (#9))\n   "
                            "x\n   y\n\n### Execution"));
  EXPECT_THAT(Render(folders),
              HasSubstr(".\n\n\n## Backlog: b\n**Folder:** B (#3)\n\n### Items in this folder:\n(no items"));

  // An item takes a little over 2000 bytes, so the list passes 24000 with the twelfth, and 20 - 12
  // = 8 are left out.
  folders[1].Items.assign(20, {.Content = Repeat("x", 2001)});
  EXPECT_THAT(Render(folders), HasSubstr("x …[truncated]\n(8 more item(s) not shown"));

  const test::ScopedSecrets secrets({{"t", "SECRET-VALUE"}});
  // 1990 + 12 = 2002 characters: cutting at 2000 before redacting would leave a piece of the value
  // that no longer matches. Redacted first, the text is 1993 long and is not cut.
  folders[1].Items = {{.Content = Repeat("x", 1990) + "SECRET-VALUE"}};
  EXPECT_THAT(Render(folders), HasSubstr("x[t]\n"));
}

}  // namespace
}  // namespace qv::backlogrefs
