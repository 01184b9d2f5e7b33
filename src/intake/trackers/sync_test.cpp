#include "intake/trackers/sync.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intake/trackers/testing.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "vault/testing.h"

namespace qv::trackers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "pat-7c1e9a30-5b1f0c52";

connectors::Item Item(std::string_view id, std::string_view rev, std::string_view title = "Work") {
  return {.ExternalID = std::string(id),
          .Key = std::string(id),
          .Rev = std::string(rev),
          .Title = std::string(title),
          .State = "New",
          .Type = "Bug",
          .Priority = 2,
          .URL = "https://dev.example/" + std::string(id)};
}

class SyncTest : public ::testing::Test {
 protected:
  int64_t Integration(json::Object columns = {}) const {
    json::Object row{{"kind", "azure_devops"},
                     {"name", "Boards"},
                     {"slug", fmt::format("b{}", ++count_)},
                     {"base_url", "https://dev.example/org"},
                     {"project", "Shop"},
                     {"token", kToken},
                     {"repo_id", repo_}};
    row.Merge(columns);
    return db_.Insert("integrations", row);
  }

  // The actions of one sync, in item order.
  std::vector<std::string> Sync(int64_t id, SyncOptions options = {}) const {
    SyncResult result;
    const Status status = RunSync(ctx_, db_.Pool(), log_.Logger(), id, options, result, tracker_.Factory());
    EXPECT_OK(status);
    std::vector<std::string> actions;
    for (const SyncItem& item : result.Items) actions.push_back(item.ExternalID + ":" + item.Action);
    return actions;
  }

  std::vector<std::string> Events() const {
    return db_.All<std::string>(
        "SELECT event_type || ':' || (payload->>'action') FROM task_events ORDER BY id");
  }

  const Context ctx_ = Context::Background();
  test::ScopedConfig config_;
  test::Database db_;
  test::ScopedSecrets secrets_;
  test::LogCapture log_;
  test::FakeTracker tracker_;
  const int64_t repo_ = db_.InsertRepo();
  mutable int count_ = 0;
};

TEST_F(SyncTest, TasksAreImportedSkippedUpdatedAndNotedAsTheLedgerSays) {
  const int64_t id = Integration();
  tracker_.Items({Item("1", "1", "Crash"), Item("2", "1")});
  EXPECT_THAT(Sync(id), ElementsAre("1:new", "2:new"));
  EXPECT_EQ(db_.Get<std::string>("SELECT string_agg(task_key || ' ' || status || ' ' || created_by || ' ' || "
                                 "title || ' ' || labels::text, ';' ORDER BY id) FROM tasks"),
            "ADO-1 pending azure_devops:b1 1: Crash {source:azure_devops,bug};"
            "ADO-2 pending azure_devops:b1 2: Work {source:azure_devops,bug}");
  EXPECT_EQ(db_.Count("pgqueuer"), 0);

  EXPECT_THAT(Sync(id), ElementsAre("1:skip", "2:skip"));
  tracker_.Items({Item("1", "2", "Crash on start"), Item("2", "2")});
  db_.Exec("UPDATE tasks SET status = 'running' WHERE task_key = 'ADO-2'");
  EXPECT_THAT(Sync(id), ElementsAre("1:update", "2:note"));
  EXPECT_EQ(db_.Get<std::string>("SELECT title FROM tasks WHERE task_key = 'ADO-1'"), "1: Crash on start");
  EXPECT_EQ(db_.Get<std::string>("SELECT title FROM tasks WHERE task_key = 'ADO-2'"), "2: Work");
  EXPECT_THAT(Sync(id), ElementsAre("1:skip", "2:skip"));
  EXPECT_THAT(Events(), ElementsAre("task_imported:new", "task_imported:new", "source_updated:update",
                                    "source_updated:note"));

  EXPECT_EQ(db_.Get<std::string>("SELECT last_sync_status || ' ' || import_count FROM integrations"), "ok 2");
  EXPECT_EQ(db_.Count("integration_syncs"), 4);
  EXPECT_EQ(
      db_.Get<std::string>("SELECT string_agg(external_rev, ',' ORDER BY external_id) FROM external_imports"),
      "2,2");
}

TEST_F(SyncTest, ADeletedTaskIsImportedAgainAndAPreviewWritesNothing) {
  const int64_t id = Integration({{"update_pending", false}});
  tracker_.Items({Item("7", "1")});
  EXPECT_THAT(Sync(id), ElementsAre("7:new"));
  db_.Exec("DELETE FROM tasks");
  db_.InsertTask({{"task_key", "ADO-7"}, {"repo_id", repo_}, {"status", "done"}});

  SyncResult preview;
  ASSERT_OK(RunSync(ctx_, db_.Pool(), log_.Logger(), id, {.DryRun = true}, preview, tracker_.Factory()));
  EXPECT_EQ(json::Encode(preview.Items.at(0)),
            R"({"external_id":"7","key":"7","title":"Work","state":"New","type":"Bug","assignee":"",)"
            R"("url":"https://dev.example/7","action":"new","target":"task"})");
  EXPECT_EQ(preview.Created, 1);
  EXPECT_EQ(db_.Count("tasks"), 1);
  EXPECT_EQ(db_.Count("integration_syncs"), 1);

  EXPECT_THAT(Sync(id), ElementsAre("7:new"));
  const int64_t task = db_.Get("SELECT id FROM tasks WHERE task_key = 'ADO-7-2'");
  EXPECT_EQ(db_.Get("SELECT target_id FROM external_imports"), task);
  tracker_.Items({Item("7", "2")});
  EXPECT_THAT(Sync(id), ElementsAre("7:note")) << "update_pending is off";
}

TEST_F(SyncTest, IdeasLandInTheirFolder) {
  const int64_t folder = db_.Insert("ideas", {{"kind", "folder"}, {"title", "Backlog"}});
  const int64_t loose = db_.Insert("ideas", {{"kind", "idea"}, {"title", "Loose"}});
  const int64_t id = Integration({{"target_type", "idea"}, {"ideas_parent_id", folder}});
  tracker_.Items({Item("1", "1"), Item("2", "1")});
  EXPECT_THAT(Sync(id), ElementsAre("1:new", "2:new"));
  EXPECT_EQ(db_.Count("ideas WHERE parent_id = $1 AND kind = 'idea'", folder), 2);

  db_.Exec("UPDATE ideas SET tasked = TRUE WHERE title = '2: Work'");
  tracker_.Items({Item("1", "2", "Renamed"), Item("2", "2", "Renamed")});
  EXPECT_THAT(Sync(id), ElementsAre("1:update", "2:note"));
  EXPECT_EQ(db_.Count("ideas WHERE title = '1: Renamed'"), 1);
  EXPECT_THAT(Events(), ::testing::IsEmpty());

  EXPECT_THAT(Sync(id, {.Target = "Idea"}), ElementsAre("1:new", "2:new")) << "anything but idea is a task";
  tracker_.Items({Item("3", "1"), Item("4", "1")});
  EXPECT_THAT(Sync(id, {.Target = "idea"}), ElementsAre("3:new", "4:new")) << "at the top level";
  EXPECT_EQ(db_.Count("ideas WHERE parent_id IS NULL AND kind = 'idea'"), 3);

  for (const auto& [parent, error] : {std::pair{loose, "ideas can only be imported into a folder"},
                                      {987654,
                                       "the Ideas/Backlog folder this connector imports into no longer "
                                       "exists"}}) {
    SyncResult result;
    EXPECT_THAT(RunSync(ctx_, db_.Pool(), log_.Logger(), id, {.Target = "idea", .IdeaParentID = parent},
                        result, tracker_.Factory()),
                test::FailsWith(error));
  }
  EXPECT_EQ(tracker_.Queries().size(), 4U) << "neither stopped sync fetched";
}

TEST_F(SyncTest, AFailedFetchIsRecordedRedactedAndFailuresBeforeItAreNot) {
  const int64_t id = Integration();
  tracker_.Fail(fmt::format("tracker said 401 for {}", kToken));
  SyncResult result;
  EXPECT_THAT(RunSync(ctx_, db_.Pool(), log_.Logger(), id, {}, result, tracker_.Factory()),
              test::FailsWith("tracker said 401 for [TOKEN:secret]"));
  EXPECT_EQ(result.Error, "tracker said 401 for [TOKEN:secret]");
  EXPECT_EQ(db_.Get<std::string>("SELECT last_sync_status || ' ' || last_sync_error FROM integrations"),
            "error tracker said 401 for [TOKEN:secret]");
  EXPECT_EQ(db_.Get<std::string>("SELECT error FROM integration_syncs"),
            "tracker said 401 for [TOKEN:secret]");

  const int64_t off = Integration({{"enabled", false}, {"name", "Off \"board\""}});
  EXPECT_THAT(RunSync(ctx_, db_.Pool(), log_.Logger(), off, {}, result, tracker_.Factory()),
              test::FailsWith(R"(connector "Off \"board\"" is disabled)"));
  EXPECT_EQ(result.Target, "");
  EXPECT_THAT(RunSync(ctx_, db_.Pool(), log_.Logger(), 987654, {}, result, tracker_.Factory()),
              test::FailsAs(db::kErrNoRows));
  EXPECT_EQ(db_.Count("integration_syncs"), 1);
}

TEST_F(SyncTest, FailedItemsRollBackAloneAndTheSyncGoesOn) {
  const int64_t broken = db_.Insert("task_templates", {{"name", "t"}, {"git_flow", "nowhere"}});
  const int64_t id = Integration({{"template_id", broken}});
  tracker_.Items({Item("1", "1"), Item("2", "1")});
  SyncResult result;
  ASSERT_OK(RunSync(ctx_, db_.Pool(), log_.Logger(), id, {}, result, tracker_.Factory()));
  EXPECT_EQ(result.Failed, 2);
  EXPECT_THAT(result.Items[0].Error, HasSubstr("tasks_git_flow_chk"));
  EXPECT_EQ(db_.Count("tasks") + db_.Count("external_imports") + db_.Count("task_events"), 0);
  EXPECT_EQ(db_.Get<std::string>("SELECT last_sync_status FROM integrations"), "ok");
  EXPECT_TRUE(log_.Contains("integration item import failed"));
}

TEST_F(SyncTest, LimitsCeilingsAndTheHistoryDetail) {
  const int64_t id = Integration({{"max_items_per_sync", 0}, {"assignee", " Ann "}});
  std::vector<connectors::Item> many;
  for (int i = 0; i < 60; ++i) many.push_back(Item(std::to_string(i), "1"));
  tracker_.Items(many);
  for (const int64_t limit : {0, -3, 50, 70, 10}) Sync(id, {.Limit = limit, .DryRun = true});
  Sync(id, {.Assignee = " @me ", .IDs = {"3", "4"}});
  std::vector<int64_t> limits;
  for (const connectors::Query& query : tracker_.Queries()) limits.push_back(query.Limit);
  EXPECT_THAT(limits, ElementsAre(50, 50, 50, 50, 10, 50));
  EXPECT_EQ(tracker_.Queries().front().Assignee, " Ann ");
  EXPECT_EQ(tracker_.Queries().back().Assignee, "@me");
  EXPECT_THAT(tracker_.Queries().back().IDs, ElementsAre("3", "4"));
  EXPECT_EQ(tracker_.Configs().front().Token, kToken);
  EXPECT_EQ(tracker_.Configs().front().Timeout, std::chrono::seconds(30));

  const json::Value detail = db_.Get<json::Value>("SELECT detail FROM integration_syncs");
  EXPECT_EQ(detail["items"].Items().size(), 50U);
  EXPECT_EQ(detail["truncated"], true);
  const std::vector<IntegrationRun> runs = test::Must(ListIntegrationRuns(ctx_, db_.Pool(), id, 10));
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].Created, 60);
  EXPECT_EQ(runs[0].Trigger, "manual");
  EXPECT_TRUE(runs[0].FinishedAt);
}

TEST_F(SyncTest, TwoSyncsStartedTogetherImportEachItemOnce) {
  const int64_t id = Integration();
  std::vector<connectors::Item> items;
  for (int i = 0; i < 40; ++i) items.push_back(Item(std::to_string(i), "1"));
  tracker_.Items(items);
  tracker_.Rendezvous(2);
  std::vector<std::string> first;
  std::vector<std::string> second;
  {
    std::jthread one([&] { first = Sync(id); });
    std::jthread two([&] { second = Sync(id); });
  }
  EXPECT_EQ(db_.Count("tasks"), 40);
  EXPECT_EQ(db_.Count("external_imports"), 40);
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'task_imported'"), 40);
  int created = 0;
  for (const auto* actions : {&first, &second}) {
    for (const std::string& action : *actions) created += action.ends_with(":new") ? 1 : 0;
    EXPECT_THAT(*actions, Not(::testing::Contains(HasSubstr("failed"))));
  }
  EXPECT_EQ(created, 40);
}

}  // namespace
}  // namespace qv::trackers
