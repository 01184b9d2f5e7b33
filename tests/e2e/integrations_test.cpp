/*
 * Runs previews and syncs of a tracker integration through a worker's HTTP API, with a fake
 * tracker as the source, and compares the answers with the rows in the database. A test inserts an
 * integration, sets items on the tracker, posts a sync and reduces the answer to one "id:action"
 * string per item. The syncs of a test build on the rows and revisions that earlier steps left, so
 * its steps cannot be reordered.
 */
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/guarded.h"
#include "base/sync.h"
#include "base/text.h"
#include "e2e/tracker_fake.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/worker.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The first test searches the log, the run history and the events for a piece of this value.
// Change both together, or that search passes without proving anything.
constexpr std::string_view kTrackerToken = "pat-e2e-41c7b9d2a6";

class IntegrationsTest : public ::testing::Test {
 protected:
  // Inserts an integration and returns its id. A test passes just the columns that the defaults
  // lack, such as the repository for tasks, or the target type and parent folder for ideas. The
  // counter gives each row of a test its own slug: boards1, then boards2.
  int64_t Integration(const json::Object& columns = {}) const {
    json::Object row{
        {"kind", "azure_devops"},     {"name", "Boards"},  {"slug", fmt::format("boards{}", ++count_)},
        {"base_url", tracker_.URL()}, {"project", "Shop"}, {"token", kTrackerToken}};
    row.Merge(columns);
    return worker_.DB().Insert("integrations", row);
  }

  // A status other than 200 fails the test but does not end it, since gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  json::Value Sync(int64_t id, std::string_view what = "sync", std::string_view body = {}) const {
    const ApiResponse answer = api_.Post(fmt::format("/internal/integrations/{}/{}", id, what), body);
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    return answer.JSON();
  }

  // Item 11 with the action "new" becomes "11:new". The answer's order is kept, so ElementsAre
  // checks the order of the items too.
  static std::vector<std::string> Actions(const json::Value& result) {
    std::vector<std::string> actions;
    for (const json::Value& item : result["items"].Items()) {
      actions.push_back(item["external_id"].String() + ":" + item["action"].String());
    }
    return actions;
  }

  // Declared before the worker and so destroyed after it: the worker has a tracker to talk to for
  // as long as it lives. The client and the repository below are made from the worker and must
  // follow it.
  Tracker tracker_;
  Worker worker_;
  const ApiClient api_ = worker_.Api();
  const int64_t repo_ = worker_.DB().InsertRepo();
  mutable int count_ = 0;
};

TEST_F(IntegrationsTest, SyncsImportSkipUpdateAndNoteTasksAsTheLedgerSays) {
  const Database& db = worker_.DB();
  const int64_t id = Integration({{"repo_id", repo_}});
  tracker_.Set(11, {.Title = "Login fails", .Description = "<p>Press <b>Enter</b></p>"});
  tracker_.Set(12, {.Title = "Slow page"});

  EXPECT_THAT(Actions(Sync(id, "preview")), ElementsAre("11:new", "12:new"));
  // Counts cannot be negative, so a sum of zero means that each of the three tables is empty.
  EXPECT_EQ(db.Count("tasks") + db.Count("external_imports") + db.Count("integration_syncs"), 0);

  EXPECT_THAT(Actions(Sync(id)), ElementsAre("11:new", "12:new"));
  EXPECT_EQ(db.Get<std::string>("SELECT title || ' | ' || status || ' | ' || labels::text FROM tasks "
                                "WHERE task_key = 'ADO-11'"),
            "11: Login fails | pending | {source:azure_devops,bug,auth,ui}");
  EXPECT_THAT(db.Get<std::string>("SELECT description FROM tasks WHERE task_key = 'ADO-11'"),
              HasSubstr("Press **Enter**\n\n---\nImported from Azure DevOps **11** — "));
  // Basic authentication with an empty user name: the token is the password, after the colon.
  EXPECT_EQ(tracker_.Http().Last().Header("Authorization"),
            "Basic " + Base64Encode(std::string(":") + std::string(kTrackerToken)));

  EXPECT_THAT(Actions(Sync(id)), ElementsAre("11:skip", "12:skip"));
  tracker_.Set(11, {.Rev = 2, .Title = "Login fails on Enter"});
  // The title stays as it was and the new revision alone keeps 12 from being skipped. Its task is
  // running by the time of the sync, so the change is noted and not written over the task.
  tracker_.Set(12, {.Rev = 2, .Title = "Slow page"});
  db.Exec("UPDATE tasks SET status = 'running' WHERE task_key = 'ADO-12'");
  EXPECT_THAT(Actions(Sync(id)), ElementsAre("11:update", "12:note"));
  EXPECT_EQ(db.Get<std::string>("SELECT title FROM tasks WHERE task_key = 'ADO-11'"),
            "11: Login fails on Enter");
  EXPECT_THAT(
      db.All<std::string>("SELECT event_type || ':' || (payload->>'action') FROM task_events ORDER BY id"),
      ElementsAre("task_imported:new", "task_imported:new", "source_updated:update", "source_updated:note"));

  // The tracker still has revision 2 of both items. 11 comes back because its task is gone, while
  // 12 is skipped because the note already counted for that revision.
  db.Exec("DELETE FROM tasks WHERE task_key = 'ADO-11'");
  EXPECT_THAT(Actions(Sync(id)), ElementsAre("11:new", "12:skip"));
  EXPECT_EQ(db.Count("tasks WHERE task_key = 'ADO-11'"), 1);
  EXPECT_EQ(db.Count("pgqueuer"), 0) << "imports are a backlog, never a run";

  const json::Value runs = api_.Get(fmt::format("/internal/integrations/{}/runs", id)).JSON();
  EXPECT_EQ(runs["count"], 4) << "the preview left none";
  // The newest run comes first: the last sync created one task, where the first had created two.
  EXPECT_EQ(runs["runs"][0]["created"], 1);
  for (const std::string& text : {worker_.Log(), json::Encode(runs),
                                  db.Get<std::string>("SELECT string_agg(t::text, '') FROM task_events t")}) {
    EXPECT_THAT(text, Not(HasSubstr("41c7b9d2")));
  }
}

// An editor that never closes its bold nests it as deep as the description is long.
TEST_F(IntegrationsTest, ADeeplyNestedDescriptionKeepsItsOuterFormatting) {
  const int64_t id = Integration({{"repo_id", repo_}});
  tracker_.Set(11,
               {.Title = "Deep", .Description = "<p><a href=\"https://x.test/a\">" + Repeat("<b>x", 5'000)});
  EXPECT_THAT(Actions(Sync(id)), ElementsAre("11:new"));
  const std::string description =
      worker_.DB().Get<std::string>("SELECT description FROM tasks WHERE task_key = 'ADO-11'");
  // The link and the outer levels each keep their marker. Further in, the letters run together
  // without markers, yet none of them is lost.
  EXPECT_THAT(description, ::testing::StartsWith("[**x**x**x"));
  EXPECT_THAT(description, HasSubstr("xxxx**"));
  EXPECT_EQ(CountOf(description, "x"), 5'000U + 1);  // and the link's host
}

TEST_F(IntegrationsTest, IdeasAreImportedIntoTheirFolderAndNotedOnceTaken) {
  const Database& db = worker_.DB();
  const int64_t folder = db.Insert("ideas", {{"kind", "folder"}, {"title", "Backlog"}});
  const int64_t id = Integration({{"target_type", "idea"}, {"ideas_parent_id", folder}});
  tracker_.Set(21, {.Title = "Dark mode"});
  tracker_.Set(22, {.Title = "Export"});
  EXPECT_THAT(Actions(Sync(id)), ElementsAre("21:new", "22:new"));
  EXPECT_EQ(db.Count("ideas WHERE parent_id = $1 AND kind = 'idea'", folder), 2);

  // A taken idea keeps its title: 22 stays "Export" below although the tracker now says "Export to
  // CSV".
  db.Exec("UPDATE ideas SET tasked = TRUE WHERE title = '22: Export'");
  tracker_.Set(21, {.Rev = 2, .Title = "Dark theme"});
  tracker_.Set(22, {.Rev = 2, .Title = "Export to CSV"});
  EXPECT_THAT(Actions(Sync(id, "preview")), ElementsAre("21:update", "22:note"));
  EXPECT_EQ(db.Count("ideas WHERE title = '21: Dark mode'"), 1) << "a preview writes nothing";
  EXPECT_THAT(Actions(Sync(id)), ElementsAre("21:update", "22:note"));
  EXPECT_EQ(db.Get<std::string>("SELECT string_agg(title, ', ' ORDER BY id) FROM ideas WHERE kind = 'idea'"),
            "21: Dark theme, 22: Export");
  EXPECT_THAT(Actions(Sync(id)), ElementsAre("21:skip", "22:skip"));
}

TEST_F(IntegrationsTest, TwoSyncsStartedTogetherImportEachItemOnce) {
  const int64_t id = Integration({{"repo_id", repo_}});
  for (int64_t item = 1; item <= 20; ++item) tracker_.Set(item, {.Title = fmt::format("Item {}", item)});
  tracker_.Rendezvous(2);
  json::Value first;
  json::Value second;
  {
    // Each thread writes its own result, and both are joined at the end of the block, before the
    // results are read.
    std::jthread one([&] { first = Sync(id); });
    std::jthread two([&] { second = Sync(id); });
  }
  // How the items split between the two syncs is left open, so 20 and 0 pass as well as 13 and 7.
  // An item that the other sync got to first must not count as failed.
  EXPECT_EQ(first["created"].Int() + second["created"].Int(), 20);
  EXPECT_EQ(first["failed"].Int() + second["failed"].Int(), 0);
  EXPECT_EQ(worker_.DB().Count("tasks"), 20);
  EXPECT_EQ(worker_.DB().Count("external_imports"), 20);
}

}  // namespace
}  // namespace qv::test
