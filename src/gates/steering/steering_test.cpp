/*
 * Runs the operator block against a test database: messages are inserted as rows, read back as
 * prompt text, and checked for order, numbering, enclosure and their read mark. The last test goes
 * the other way, restoring a block and then reading it as an ordinary message.
 */
#include "gates/steering/steering.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/testing.h"

namespace qv::steering {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SteeringTest : public test::RunnerFixture {
 protected:
  // The key and the body are set last, so they win over the same names in `extra`, which serves
  // for columns such as to_task_id, payload and from_task_key.
  void Send(std::string_view body, json::Object extra = {}) const {
    extra.Set("to_task_key", "AB-1");
    extra.Set("body", std::string(body));
    db_.Insert("task_messages", extra);
  }
  int64_t Unread() const {
    return db_.Get<int64_t>("SELECT count(*) FROM task_messages WHERE read_at IS NULL");
  }

  OperatorBlock block_;
};

TEST_F(SteeringTest, DeliversOldestTwentyThenTheRest) {
  const int64_t task = db_.InsertTask({{"task_key", "AB-1"}});
  // Has no to_task_id, so it is found by its key alone.
  Send("first");
  EXPECT_EQ(block_.OperatorRequestBlock(ctx_, db_.Pool(), "AB-1"), std::string(kHeading) + "\nfirst");
  // With 25 waiting, the first read takes m0 to m19 and the second m20 to m24, numbered from 1
  // again, which makes m24 the fifth.
  for (int i = 0; i < 25; ++i) Send(fmt::format("m{}", i), {{"to_task_id", task}});
  const std::string twenty = block_.OperatorRequestBlock(ctx_, db_.Pool(), "AB-1");
  EXPECT_THAT(twenty, HasSubstr("\n1. m0\n"));
  EXPECT_THAT(twenty, HasSubstr("\n20. m19"));
  EXPECT_THAT(twenty, Not(HasSubstr("m20")));
  EXPECT_THAT(block_.OperatorRequestBlock(ctx_, db_.Pool(), "AB-1"), HasSubstr("\n5. m24"));
  EXPECT_EQ(Unread(), 0);
}

TEST_F(SteeringTest, EmptyBodiesAreMarkedReadButAddNothing) {
  db_.InsertTask({{"task_key", "AB-1"}});
  Send("  ");
  EXPECT_EQ(block_.OperatorRequestBlock(ctx_, db_.Pool(), "AB-1"), "");
  EXPECT_EQ(Unread(), 0);
}

TEST_F(SteeringTest, EnclosesTextFromOutsideAndFromOtherTasks) {
  db_.InsertTask({{"task_key", "AB-1"}});
  Send("hook", {{"payload", json::Object{{"origin", "webhook"}}}});
  // An origin that is not one of the listed names leaves the text plain.
  Send("picture", {{"payload", json::Object{{"origin", "image2text"}}}});
  Send("peer", {{"from_task_key", "CD-2"}});
  Send("mine", {{"from_task_key", "operator"}});
  const std::string text = block_.OperatorRequestBlock(ctx_, db_.Pool(), "AB-1");
  EXPECT_THAT(text, HasSubstr("1. <untrusted_operator_followup source=\"webhook\">"));
  EXPECT_THAT(text, HasSubstr("\n2. picture\n"));
  EXPECT_THAT(text, HasSubstr("3. <untrusted_operator_followup source=\"task\">"));
  EXPECT_THAT(text, HasSubstr("\n4. mine"));
}

TEST_F(SteeringTest, RestoreWritesToTheNewestTaskOfTheKeyEvenAfterCancel) {
  const int64_t repo = db_.InsertRepo();
  db_.InsertTask({{"task_key", "AB-1"}});
  // The same key in a second repository; the higher id makes this task the newest.
  const int64_t newest = db_.InsertTask({{"task_key", "AB-1"}, {"repo_id", repo}});
  const CancelScope ended = ctx_.WithCancel();
  ended.Cancel();
  // Neither a blank block nor an unknown key leaves a row, so the single row counted below comes
  // from the third call.
  block_.RestoreOperatorBlock(ended, db_.Pool(), "AB-1", "  \n");
  block_.RestoreOperatorBlock(ended, db_.Pool(), "NOPE-1", "lost");
  block_.RestoreOperatorBlock(ended, db_.Pool(), "AB-1", "undelivered");
  EXPECT_EQ(db_.Get<int64_t>("SELECT count(*) FROM task_messages"), 1);
  EXPECT_EQ(db_.Get<int64_t>("SELECT to_task_id FROM task_messages"), newest);
  EXPECT_EQ(block_.OperatorRequestBlock(ctx_, db_.Pool(), "AB-1"), std::string(kHeading) + "\nundelivered");
}

}  // namespace
}  // namespace qv::steering
