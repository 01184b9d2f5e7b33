/*
 * Runs the message bus against a test database with one registered secret, a captured log and
 * recorded notices. The tests send messages or insert tasks through the fixture, then look at the
 * answers and at what the table, the task events, the notices and the log hold. Task AB-1 exists
 * from the start and is the usual sender. The last test checks the time format alone, without a
 * database.
 */
#include "messaging/bus/bus.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "messaging/notify/testing.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "vault/testing.h"

namespace qv::bus {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kSecret = "tok&en-9f8e7d6c5b4a";

// Members are built in the order they stand, and the bus takes its pool, log and notices from
// those above it. Moving bus_ or sender_ up would use members not yet built.
class BusTest : public ::testing::Test {
 protected:
  Result<Sent> Send(Outgoing message) const { return bus_.SendMessage(ctx_, std::move(message)); }

  // Gives one "type payload" string for each event in id order, so that ElementsAre also checks
  // their number and order.
  std::vector<std::string> Events(int64_t task_id) const {
    return db_.All<std::string>(
        "SELECT event_type || ' ' || payload::text FROM task_events "
        "WHERE task_id = $1 ORDER BY id",
        task_id);
  }

  const Context ctx_ = Context::Background();
  test::ScopedConfig config_;
  test::Database db_;
  test::ScopedSecrets secrets_{{"global/API_TOKEN", kSecret}};
  test::LogCapture log_;
  std::shared_ptr<test::RecordedNotices> notices_ = std::make_shared<test::RecordedNotices>();
  const Bus bus_{.Pool = &db_.Pool(), .Log = log_.Logger(), .Notify = {.Backends = {notices_}}};
  const int64_t sender_ = db_.InsertTask({{"task_key", "AB-1"}, {"status", "running"}});
};

TEST_F(BusTest, MessageToUserReachesTheOperator) {
  const Sent sent = test::Must(Send({.From = "AB-1", .To = "user", .Body = "all done", .Kind = "response"}));

  EXPECT_EQ(sent.ToTaskKey, "operator");
  EXPECT_EQ(db_.Get<std::string>("SELECT to_task_key || coalesce(to_task_id::text, '-') FROM task_messages"),
            "operator-");
  const std::vector<notify::OperatorMessage> told = notices_->Of<notify::OperatorMessage>();
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told[0].FromTaskKey, "AB-1");
  EXPECT_EQ(told[0].Body, "all done");
  EXPECT_EQ(told[0].Kind, "response");
  EXPECT_THAT(Events(sender_), ElementsAre(HasSubstr("message_sent")));
  EXPECT_THAT(json::Encode(sent), HasSubstr(R"("subject":null)"));
}

TEST_F(BusTest, MessageWaitsForTheTaskThatTakesItsKey) {
  // No task has the key CD-9 yet, so the row is stored with a null to_task_id and found later by
  // its key.
  ASSERT_OK(Send({.From = "AB-1", .To = "CD-9", .Body = "over to you", .Kind = "handoff"}));
  EXPECT_EQ(db_.Count("task_messages WHERE to_task_id IS NULL"), 1);
  EXPECT_THAT(notices_->Of<notify::OperatorMessage>(), IsEmpty());

  const int64_t later = db_.InsertTask({{"task_key", "CD-9"}});
  const std::vector<Message> inbox = bus_.ReadInbox(ctx_, "CD-9");
  ASSERT_EQ(inbox.size(), 1U);
  EXPECT_EQ(inbox[0].Kind, "handoff");
  EXPECT_EQ(inbox[0].FromTaskID, sender_);
  EXPECT_FALSE(inbox[0].ReadAt) << "the answer shows the message as it was before the read";
  EXPECT_EQ(db_.Count("task_messages WHERE read_at IS NOT NULL"), 1);
  EXPECT_THAT(Events(later), ElementsAre(HasSubstr(R"("ack": true)")));
  EXPECT_THAT(bus_.ReadInbox(ctx_, "CD-9"), IsEmpty());
}

TEST_F(BusTest, RefusedSendStoresNothing) {
  // The second case is wrong in both ways and expects the error about the kind, which pins the
  // order of the checks.
  const struct {
    std::string Kind;
    std::string Body;
    std::string Error;
  } cases[] = {
      {"", "hi", "invalid kind ''; expected one of {'handoff', 'note', 'request', 'response'}"},
      {"shout", " \n\t", "invalid kind 'shout'; expected one of {'handoff', 'note', 'request', 'response'}"},
      {"note", " \n\t", "body cannot be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Send({.From = "AB-1", .To = "user", .Body = c.Body, .Kind = c.Kind}),
                test::FailsWith(c.Error));
  }
  // This message passes the checks and fails in the insert, which shows that a database error too
  // leaves no event and no notice.
  EXPECT_THAT(Send({.From = "AB-1", .To = std::string(65, 'K'), .Body = "too long a key"}),
              test::FailsWith(HasSubstr("too long")));
  EXPECT_EQ(db_.Count("task_messages"), 0);
  EXPECT_THAT(Events(sender_), IsEmpty());
  EXPECT_EQ(notices_->Count(), 0U);
}

TEST_F(BusTest, SecretsAreStoredOnlyAsTheirPlaceholders) {
  // The secret sits one level down, between other words, while origin and n must come back
  // unchanged from the encoding and parsing.
  const json::Object payload{
      {"origin", "ci"}, {"nested", json::Object{{"auth", fmt::format("Bearer {} here", kSecret)}}}, {"n", 3}};
  const Sent sent = test::Must(Send({.From = "AB-1",
                                     .To = "operator",
                                     .Body = fmt::format("the token is {}", kSecret),
                                     .Subject = std::string(kSecret),
                                     .Payload = payload}));

  EXPECT_EQ(sent.Body, "the token is [global/API_TOKEN]");
  EXPECT_EQ(sent.Subject, "[global/API_TOKEN]");
  const auto [body, subject, stored] = db_.Get<std::tuple<std::string, std::string, json::Value>>(
      "SELECT body, subject, payload FROM task_messages");
  EXPECT_EQ(body, sent.Body);
  EXPECT_EQ(subject, sent.Subject);
  EXPECT_EQ(stored["nested"]["auth"].String(), "Bearer [global/API_TOKEN] here");
  EXPECT_EQ(stored["origin"].String(), "ci");
  EXPECT_EQ(stored["n"].Int(), 3);
  // The body, the subject and the payload each had a hit by the same rule, and it is named once.
  EXPECT_EQ(json::Encode(stored["_redacted"]), R"(["vault"])");
  EXPECT_THAT(db_.Get<std::string>("SELECT string_agg(payload::text, ' ') FROM task_events"),
              Not(HasSubstr("9f8e7d6c")));
  EXPECT_THAT(Events(sender_), ElementsAre(HasSubstr("message_redacted"), HasSubstr("message_sent")));
  EXPECT_THAT(notices_->Of<notify::OperatorMessage>().at(0).Body, Not(HasSubstr("9f8e7d6c")));
  EXPECT_TRUE(log_.Contains("Redacted secrets from message"));
}

TEST_F(BusTest, OperatorInboxCanBeReadWithoutMarking) {
  ASSERT_OK(Send({.From = "AB-1", .To = "operator", .Body = "one"}));
  ASSERT_OK(Send({.From = "AB-1", .To = "AB-2", .Body = "not for the operator"}));
  ASSERT_OK(Send({.From = "AB-1", .To = "user", .Body = "two"}));

  // Two of the three messages are the operator's. Peeking twice finds both; a marking read with a
  // limit of 1 takes one, so the next peek finds one, and with IncludeRead both show again.
  const InboxQuery peek{.MarkRead = false};
  EXPECT_EQ(bus_.ReadInbox(ctx_, "operator", peek).size(), 2U);
  EXPECT_EQ(bus_.ReadInbox(ctx_, "operator", peek).size(), 2U);
  EXPECT_EQ(bus_.ReadInbox(ctx_, "operator", {.MarkRead = true, .Limit = 1}).size(), 1U);
  EXPECT_EQ(bus_.ReadInbox(ctx_, "operator", peek).size(), 1U);
  EXPECT_EQ(bus_.ReadInbox(ctx_, "operator", {.MarkRead = false, .IncludeRead = true}).size(), 2U);
  // The database refuses a negative limit, so the failed query gives an empty list and a log entry
  // instead of an error.
  EXPECT_THAT(bus_.ReadInbox(ctx_, "operator", {.Limit = -1}), IsEmpty());
  EXPECT_TRUE(log_.Contains("task_messages query failed"));
}

TEST_F(BusTest, ThreadAnswersTheNewestOldestFirst) {
  // The bodies run from 0 to 119, with sender and receiver swapped every time. The newest 50 start
  // at 120 - 50 = 70 and end at 119.
  for (int i = 0; i < 120; ++i) {
    ASSERT_OK(Send({.From = i % 2 == 0 ? "AB-1" : "operator",
                    .To = i % 2 == 0 ? "user" : "AB-1",
                    .Body = std::to_string(i)}));
  }
  const std::vector<Message> thread = bus_.Thread(ctx_, "AB-1", 50);
  ASSERT_EQ(thread.size(), 50U);
  EXPECT_EQ(thread.front().Body, "70");
  EXPECT_EQ(thread.back().Body, "119");
  EXPECT_LT(thread.front().ID, thread.back().ID);
}

TEST_F(BusTest, LiveTaskListHoldsOnlyTasksUnderWay) {
  const int64_t repo = db_.InsertRepo({{"name", "shop"}});
  db_.InsertTask({{"task_key", "Q-1"}, {"status", "queued"}, {"priority", 1}, {"repo_id", repo}});
  // None of these statuses counts as under way, so only Q-1 and the fixture's running AB-1 remain.
  for (const char* status : {"done", "failed", "cancelled", "retired", "test"}) {
    db_.InsertTask({{"status", status}, {"priority", 1}});
  }
  const std::vector<LiveSession> live = bus_.ListSessions(ctx_, 50);
  ASSERT_EQ(live.size(), 2U);
  EXPECT_EQ(live[0].TaskKey, "Q-1");
  EXPECT_EQ(live[0].RepoName, "shop");
  EXPECT_EQ(live[1].TaskKey, "AB-1");
  EXPECT_FALSE(live[1].RepoName);
}

TEST(MessageTimeTest, WritesMicrosecondsOnlyWhenThereAreSome) {
  // This is a whole second, so the fraction is dropped; a quarter of a second more is 250000
  // microseconds and is written with all six digits.
  const Time whole = FromUnixSeconds(1772355900);
  EXPECT_EQ(MessageTime(whole), "2026-03-01T09:05:00+00:00");
  EXPECT_EQ(MessageTime(whole + std::chrono::microseconds(250000)), "2026-03-01T09:05:00.250000+00:00");
}

}  // namespace
}  // namespace qv::bus
