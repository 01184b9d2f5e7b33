#include "platform/events/events.h"

#include <optional>
#include <string>
#include <tuple>

#include "support/database.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace qv::events {
namespace {

using testing::FieldsAre;

class EventsTest : public testing::Test {
 protected:
  const Context ctx_ = Context::Background();
  test::LogCapture log_;
  test::Database db_;
  const int64_t task_ = db_.InsertTask({{"repo_id", db_.InsertRepo()}});
};

TEST_F(EventsTest, AbsentIdsAreNullAndAnyOutputIsStored) {
  const int64_t run = db_.Insert("task_runs", {{"task_id", task_}});
  EmitRun(ctx_, &db_.Pool(), log_.Logger(), task_, run, "log", {{"line", std::string("a\0", 2)}});
  EmitOn(ctx_, &db_.Pool(), log_.Logger(), std::nullopt, 0, "tick", {{"line", std::string(9000, 'x')}});
  using Row = std::tuple<std::optional<int64_t>, std::optional<int64_t>, std::string, std::string>;
  EXPECT_THAT(
      db_.All<Row>("SELECT task_id, run_id, event_type, payload ->> 'line' FROM task_events ORDER BY id"),
      testing::ElementsAre(FieldsAre(task_, run, "log", "a\uFFFD"),
                           FieldsAre(std::nullopt, std::nullopt, "tick", std::string(9000, 'x'))));
}

TEST_F(EventsTest, AMissingPayloadDiffersFromAnEmptyOne) {
  EXPECT_OK(EmitTx(ctx_, &db_.Pool(), task_, "x", nullptr));
  EXPECT_OK(EmitTx(ctx_, &db_.Pool(), task_, "x", {}));
  EXPECT_THAT(db_.All<std::string>("SELECT payload FROM task_events ORDER BY id"),
              testing::ElementsAre("null", "{}"));
}

TEST_F(EventsTest, OnlyTheCheckedFormsFail) {
  Emit(ctx_, nullptr, log_.Logger(), task_, "x", {});
  EXPECT_EQ(log_.Text(), "");
  EXPECT_THAT(EmitTx(ctx_, nullptr, task_, "x", {}), test::FailsWith("task event persistence unavailable"));

  const std::string too_long(33, 'x');
  EXPECT_FALSE(EmitRunChecked(ctx_, &db_.Pool(), task_, 0, too_long, {}));
  Emit(ctx_, &db_.Pool(), log_.Logger(), task_, too_long, {});
  EXPECT_TRUE(log_.Contains("task_event emit failed"));
}

TEST_F(EventsTest, AnEventRollsBackWithItsTransaction) {
  db::Tx tx = test::Must(db_.Pool().Begin(ctx_));
  EXPECT_OK(EmitTx(ctx_, &tx, task_, "x", {}));
  tx.Rollback();
  EXPECT_EQ(db_.Count("task_events"), 0);
}

}  // namespace
}  // namespace qv::events
