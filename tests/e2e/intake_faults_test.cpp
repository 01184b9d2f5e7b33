#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/strike.h"
#include "e2e/tracker_fake.h"
#include "support/cluster.h"
#include "support/worker.h"

// Outside work that comes in through one of two workers on one database, a webhook delivery or a tracker
// sync, while that worker is killed or the database stops half way through.
namespace qv::test {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kTrigger = "hook-token";
constexpr std::string_view kSlug = "boards";

class IntakeFaultUnixTest : public ::testing::Test {
 protected:
  explicit IntakeFaultUnixTest(bool own_server = false) {
    OpenDatabase(own_server, server_, db_);
    for (std::optional<Worker>& worker : workers_) {
      worker.emplace(WorkerOptions{.Shared = &*db_, .WithPresets = true});
    }
    First().AwaitLog("skills registered");
    repo_ = db_->InsertRepo();
    db_->Insert("webhook_triggers", {{"token", kTrigger}, {"name", "pushes"}, {"repo_id", repo_}});
    integration_ = db_->Insert("integrations", {{"kind", "azure_devops"},
                                                {"name", "Boards"},
                                                {"slug", kSlug},
                                                {"base_url", tracker_.URL()},
                                                {"project", "Shop"},
                                                {"token", "pat-e2e"},
                                                {"repo_id", repo_}});
    for (int64_t item = 1; item <= 3; ++item) tracker_.Set(item, {.Title = fmt::format("Item {}", item)});
  }

  Worker& First() { return *workers_[0]; }
  Worker& Second() { return *workers_[1]; }

  static std::string Delivery() {
    return json::Encode(json::Object{{"token", kTrigger},
                                     {"payload", json::Object{{"ref", "main"}}},
                                     {"delivery", json::Object{{"source", "gitea"}, {"event", "push"}}}});
  }

  // The delivery's task is written, and it waits to count the delivery.
  Hold HoldDelivery() const {
    return Hold(*db_, "SELECT id FROM webhook_triggers WHERE token = $1 FOR UPDATE", kTrigger);
  }

  void ExpectNoDelivery() const {
    EXPECT_EQ(db_->Count("tasks"), 0);
    EXPECT_EQ(db_->Get("SELECT fire_count FROM webhook_triggers"), 0);
    EXPECT_EQ(db_->Count("task_events"), 0);
  }

  // As the sender does when a delivery got no answer.
  void ExpectDeliveredOnce(const Worker& worker) const {
    const ApiResponse fired = worker.Api().Post("/internal/webhooks/fire", Delivery());
    ASSERT_EQ(fired.Status, 200) << fired.Body;
    ExpectOneDelivery();
  }

  void ExpectOneDelivery() const {
    EXPECT_EQ(db_->Count("tasks WHERE status = 'pending' AND created_by = 'webhook:pushes'"), 1);
    EXPECT_EQ(db_->Get("SELECT fire_count FROM webhook_triggers"), 1);
    EXPECT_EQ(db_->Count("task_events WHERE event_type = 'webhook_triggered'"), 1);
  }

  std::string SyncTarget() const { return fmt::format("/internal/integrations/{}/sync", integration_); }

  // The first item is imported, and the second waits for its turn.
  Hold HoldSecondItem() const {
    return Hold(*db_, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                fmt::format("quorvantelisk:external-import:azure_devops:{}\n2", kSlug));
  }

  std::vector<std::string> Imported() const {
    return db_->All<std::string>("SELECT task_key FROM tasks ORDER BY task_key");
  }

  // A sync that the operator starts again imports what the cut one did not, and each item once: the first
  // `imported` items are skipped.
  void ExpectEachImportedOnce(const Worker& worker, int imported = 1) const {
    const ApiResponse synced = worker.Api().Post(SyncTarget());
    ASSERT_EQ(synced.Status, 200) << synced.Body;
    std::vector<std::string> actions;
    for (const json::Value& item : synced.JSON()["items"].Items()) {
      actions.push_back(item["external_id"].String() + ":" + item["action"].String());
    }
    std::vector<std::string> expected;
    for (int id = 1; id <= 3; ++id)
      expected.push_back(fmt::format("{}:{}", id, id <= imported ? "skip" : "new"));
    EXPECT_EQ(actions, expected);
    EXPECT_THAT(Imported(), ElementsAre("ADO-1", "ADO-2", "ADO-3"));
    EXPECT_EQ(db_->Count("external_imports"), 3);
    EXPECT_EQ(db_->Count("task_events WHERE event_type = 'task_imported'"), 3);
    EXPECT_EQ(db_->Get<std::string>("SELECT last_sync_status FROM integrations"), "ok");
    EXPECT_EQ(db_->Count("pgqueuer"), 0);
  }

  std::optional<Cluster> server_;
  std::optional<Database> db_;
  Tracker tracker_;
  std::array<std::optional<Worker>, 2> workers_;
  int64_t repo_ = 0;
  int64_t integration_ = 0;
};

TEST_F(IntakeFaultUnixTest, AWebhookDeliveryCutByAKillLeavesNoTaskAndItsRetryLeavesOne) {
  Hold hold = HoldDelivery();
  EXPECT_FALSE(StrikeWhileHeld(hold, First(), "/internal/webhooks/fire", Delivery(), [&] { First().Kill(); }))
      << "a killed worker answered";
  ExpectNoDelivery();
  ExpectDeliveredOnce(Second());
}

// The worker is killed once the delivery is committed and before the sender has its answer: the sender sends
// it again, under the id it gave it, to the other worker, which answers with the task already filed.
TEST_F(IntakeFaultUnixTest, AWebhookDeliverySentAgainUnderItsIdAfterAKillFilesNoSecondTask) {
  constexpr std::string_view kHeader = "X-GitHub-Delivery";
  constexpr std::string_view kID = "72d3162e-cc78-11e3-81ab-4c9367dc0958";
  const ApiResponse first =
      First().Api().WithHeader(kHeader, kID).Post("/internal/webhooks/fire", Delivery());
  ASSERT_EQ(first.Status, 200) << first.Body;
  First().Kill();
  const ApiResponse again =
      Second().Api().WithHeader(kHeader, kID).Post("/internal/webhooks/fire", Delivery());
  ASSERT_EQ(again.Status, 200) << again.Body;
  EXPECT_EQ(again.JSON()["task_key"], first.JSON()["task_key"]);
  ExpectOneDelivery();
}

TEST_F(IntakeFaultUnixTest, ATrackerSyncCutByAKillKeepsWhatItImportedAndTheNextImportsTheRestOnce) {
  Hold hold = HoldSecondItem();
  EXPECT_FALSE(StrikeWhileHeld(hold, First(), SyncTarget(), "{}", [&] { First().Kill(); }))
      << "a killed worker answered";
  EXPECT_THAT(Imported(), ElementsAre("ADO-1"));
  EXPECT_EQ(db_->Count("external_imports"), 1);
  EXPECT_EQ(db_->Count("integration_syncs"), 0) << "a cut sync has no history";
  ExpectEachImportedOnce(Second());
}

class IntakeOutageUnixTest : public IntakeFaultUnixTest {
 protected:
  IntakeOutageUnixTest() : IntakeFaultUnixTest(/*own_server=*/true) {}
};

TEST_F(IntakeOutageUnixTest, AWebhookDeliveryThatLosesTheDatabaseIsRefusedWholeAndItsRetryLeavesOneTask) {
  Hold hold = HoldDelivery();
  const Result<httpx::Response> answer =
      StrikeWhileHeld(hold, First(), "/internal/webhooks/fire", Delivery(), [&] { server_->Stop(); });
  EndOutage(*server_);
  ASSERT_TRUE(answer) << answer.error();
  // The stop may end the delivery's transaction before its commit or after it, and the answer says which.
  if (answer->Status == 200) return ExpectOneDelivery();
  EXPECT_EQ(answer->Status, 503) << answer->Body;
  ExpectNoDelivery();
  ExpectDeliveredOnce(First());
}

TEST_F(IntakeOutageUnixTest, ATrackerSyncThatLosesTheDatabaseReportsItsFailuresAndTheNextImportsTheRestOnce) {
  Hold hold = HoldSecondItem();
  const Result<httpx::Response> answer =
      StrikeWhileHeld(hold, First(), SyncTarget(), "{}", [&] { server_->Stop(); });
  EndOutage(*server_);
  ASSERT_TRUE(answer) << answer.error();
  const json::Value result = Must(answer->JSON<json::Value>());
  // The stop frees the held lock as it ends the holder's connection, so the second item's import may still
  // commit before its own connection goes; the answer says how many went in, and the rest failed.
  const int64_t created = result["created"].Int();
  EXPECT_THAT(created, testing::AnyOf(1, 2)) << answer->Body;
  EXPECT_EQ(result["failed"], 3 - created) << answer->Body;
  EXPECT_EQ(static_cast<int64_t>(Imported().size()), created);
  ExpectEachImportedOnce(First(), static_cast<int>(created));
}

}  // namespace
}  // namespace qv::test
