/*
 * Checks what is stored for an event and which functions let a failure through, using a test
 * database. The tests emit through the pool, a null handle or a transaction, then look at the rows
 * of task_events, the captured log or an outage watch.
 */
#include "platform/events/events.h"

#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "platform/db/errors.h"
#include "platform/db/outage_watch.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace qv::events {
namespace {

using testing::FieldsAre;

class EventsTest : public testing::Test {
 protected:
  const Context ctx_ = Context::Background();
  // Members are initialised in the order of declaration, so db_ must stay above task_, whose
  // initialiser inserts through it.
  test::LogCapture log_;
  test::Database db_;
  const int64_t task_ = db_.InsertTask({{"repo_id", db_.InsertRepo()}});
};

TEST_F(EventsTest, AbsentIdsAreNullAndAnyOutputIsStored) {
  const int64_t run = db_.Insert("task_runs", {{"task_id", task_}});
  // The explicit length keeps the NUL in the string. PostgreSQL's jsonb cannot hold one, and the
  // row comes back with U+FFFD in its place.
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
  // An event without a payload holds the JSON value null, not an SQL NULL, so it reads as the text
  // "null".
  EXPECT_THAT(db_.All<std::string>("SELECT payload FROM task_events ORDER BY id"),
              testing::ElementsAre("null", "{}"));
}

TEST_F(EventsTest, OnlyTheCheckedFormsFail) {
  Emit(ctx_, nullptr, log_.Logger(), task_, "x", {});
  // A null database is no failure for Emit, so not even a log line appears.
  EXPECT_EQ(log_.Text(), "");
  EXPECT_THAT(EmitTx(ctx_, nullptr, task_, "x", {}), test::FailsWith("task event persistence unavailable"));

  // One character more than a type may have, so the insert itself fails on a working database.
  const std::string too_long(33, 'x');
  EXPECT_FALSE(EmitRunChecked(ctx_, &db_.Pool(), task_, 0, too_long, {}));
  Emit(ctx_, &db_.Pool(), log_.Logger(), task_, too_long, {});
  EXPECT_TRUE(log_.Contains("task_event emit failed"));
}

// A request whose work is done is not answered as an outage for an event that recorded it; a caller of a
// checked form decides for itself.
TEST_F(EventsTest, AnOutageReachesTheRequestThroughTheCheckedFormsAlone) {
  db_.Refuse("INSERT", "task_events");
  {
    const db::OutageWatch request;
    Emit(ctx_, &db_.Pool(), log_.Logger(), task_, "x", {});
    EmitRun(ctx_, &db_.Pool(), log_.Logger(), task_, 0, "x", {});
    EmitOn(ctx_, &db_.Pool(), log_.Logger(), std::nullopt, 0, "x", {});
    EXPECT_FALSE(request.First().has_value()) << request.First()->Message();
  }
  // Proves that the inserts did fail; otherwise the empty watch above would show nothing.
  EXPECT_TRUE(log_.Contains("task_event emit failed"));
  const std::function<Status()> checked[] = {
      [&] { return EmitRunChecked(ctx_, &db_.Pool(), task_, 0, "x", {}); },
      [&] { return EmitTx(ctx_, &db_.Pool(), task_, "x", {}); },
  };
  for (const auto& emit : checked) {
    // A new watch for each form, so that an outage recorded by the first cannot satisfy the check
    // on the second.
    const db::OutageWatch request;
    EXPECT_FALSE(emit());
    ASSERT_TRUE(request.First().has_value());
    EXPECT_TRUE(db::IsOutage(*request.First()));
  }
  EXPECT_EQ(db_.Count("task_events"), 0);
}

TEST_F(EventsTest, AnEventRollsBackWithItsTransaction) {
  db::Tx tx = test::Must(db_.Pool().Begin(ctx_));
  EXPECT_OK(EmitTx(ctx_, &tx, task_, "x", {}));
  tx.Rollback();
  EXPECT_EQ(db_.Count("task_events"), 0);
}

}  // namespace
}  // namespace qv::events
