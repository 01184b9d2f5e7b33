/*
 * Runs the webhook route against a test database and checks both the answers and the rows left
 * behind. The fixture inserts one trigger with a known token and serves only this module's routes.
 * The tests cover an accepted delivery, one repeated under its id, ids with forbidden bytes, and
 * the form of each refusal. Counts of tasks show that a repeat or a refusal files nothing.
 */
#include "api/webhooks/routes.h"

#include <cstdint>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"

namespace qv::api::webhooks {
namespace {

// Members are initialised in the order they are declared: the repo must exist before trigger_
// refers to it, and the rows are in place before api_ starts to serve.
class WebhookRouteTest : public test::RouteTest {
 protected:
  test::ApiResponse Fire(std::string_view body) const { return api_.Post("/internal/webhooks/fire", body); }

  const int64_t repo_ = db_.InsertRepo();
  const int64_t skill_ = db_.Insert("skills", {{"name", "webhook"}});
  const int64_t trigger_ =
      db_.Insert("webhook_triggers", {{"token", "t0k3n"}, {"name", "ci"}, {"repo_id", repo_}});
  const test::ApiClient api_ = Serve(Register);
};

TEST_F(WebhookRouteTest, AcceptedDeliveryAnswersItsTask) {
  const test::ApiResponse fired = Fire(
      R"({"token":"t0k3n","payload":{"a":1},"delivery":{"source":"gitea","event":"push","verified":true}})");
  ASSERT_EQ(fired.Status, 200) << fired.Body;
  EXPECT_EQ(fired.JSON()["ok"], true);
  EXPECT_EQ(fired.JSON()["trigger"], "ci");
  // No WHERE is needed, as the delivery above filed the only task.
  EXPECT_EQ(fired.JSON()["task_id"], db_.Get("SELECT id FROM tasks"));
  EXPECT_EQ(fired.JSON()["task_key"], db_.Get<std::string>("SELECT task_key FROM tasks"));
}

// A sender that got no answer sends the delivery again under the same id: the task that the first one filed
// answers, and nothing more is filed or counted, also once the trigger is disabled. Without an id, each
// delivery is a task of its own.
TEST_F(WebhookRouteTest, ADeliverySentAgainUnderItsIdFilesOneTask) {
  constexpr std::string_view kBody = R"({"token":"t0k3n","payload":{"a":1}})";
  std::set<std::string> keys;
  for (const char* header : {"X-Delivery-Id", "X-GitHub-Delivery", "X-Gitea-Delivery", "Idempotency-Key"}) {
    SCOPED_TRACE(header);
    // Puts the header's own name into the id, such as "X-Gitea-Delivery-7f3a", so that no two
    // headers share one.
    const test::ApiClient sender = api_.WithHeader(header, fmt::format("{}-7f3a", header));
    const test::ApiResponse first = sender.Post("/internal/webhooks/fire", kBody);
    ASSERT_EQ(first.Status, 200) << first.Body;
    const test::ApiResponse again = sender.Post("/internal/webhooks/fire", kBody);
    EXPECT_EQ(again.Status, 200) << again.Body;
    // Equal bodies mean the same task key and id, not merely another success.
    EXPECT_EQ(again.Body, first.Body);
    keys.insert(first.JSON()["task_key"].String());
  }
  EXPECT_THAT(keys, ::testing::SizeIs(4)) << "each sender's id is its own";
  // Two deliveries without an id make two more tasks: 4 from the headers and 2 here give the 6
  // expected below.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Fire(kBody).Status, 200);
  EXPECT_EQ(db_.Count("tasks"), 6);
  EXPECT_EQ(db_.Get("SELECT fire_count FROM webhook_triggers"), 6);
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'webhook_triggered'"), 6);

  db_.Exec("UPDATE webhook_triggers SET enabled = FALSE");
  // Known id, now padded with spaces: it is trimmed before the lookup and still finds its task
  // although the trigger is off. The delivery without an id below is new, so it meets the disabled
  // trigger and gets 403.
  const test::ApiResponse late =
      api_.WithHeader("X-GitHub-Delivery", " X-GitHub-Delivery-7f3a ").Post("/internal/webhooks/fire", kBody);
  EXPECT_EQ(late.Status, 200) << late.Body;
  EXPECT_EQ(Fire(kBody).Status, 403);
  // One byte over the limit. The length is checked before the trigger is looked at, so this is not
  // a 403.
  EXPECT_EQ(
      api_.WithHeader("Idempotency-Key", std::string(256, 'k')).Post("/internal/webhooks/fire", kBody).Body,
      "{\"error\":\"delivery id is longer than 255 bytes\"}\n");
  EXPECT_EQ(db_.Count("tasks"), 6);
}

// The database keeps text as UTF-8 and turns other bytes into U+FFFD, so two ids that differ only there
// would be one: an id is printable ASCII, as the senders' ids are.
TEST_F(WebhookRouteTest, ADeliveryIDThatIsNotPrintableASCIIIsRefused) {
  constexpr std::string_view kBody = R"({"token":"t0k3n","payload":{"a":1}})";
  // The first two are not valid UTF-8 and differ only in the last byte. The third is valid UTF-8
  // but not ASCII, and the tab sits inside the id, where trimming does not reach it.
  for (const std::string id : {"caf\xe9", "caf\xe8", "caf\xc3\xa9", "a\tb"}) {
    const test::ApiResponse refused =
        api_.WithHeader("X-Delivery-Id", id).Post("/internal/webhooks/fire", kBody);
    EXPECT_EQ(refused.Status, 400) << refused.Body;
    EXPECT_EQ(refused.Body, "{\"error\":\"delivery id must be printable ASCII\"}\n");
  }
  EXPECT_EQ(db_.Count("tasks"), 0);
  // Space and "~" are the two ends of the accepted range.
  EXPECT_EQ(api_.WithHeader("X-Delivery-Id", "push 7f3a:~!").Post("/internal/webhooks/fire", kBody).Status,
            200);
  EXPECT_EQ(db_.Count("tasks"), 1);
}

TEST_F(WebhookRouteTest, EachRefusalHasItsForm) {
  // The first three are refused by Fire itself and use "error"; the last gets as far as
  // FireWebhook, whose refusal uses "detail".
  const struct {
    std::string Body;
    int Status;
    std::string Answer;
  } cases[] = {
      {"", 400, "{\"error\":\"invalid json\"}\n"},
      {R"({"token":"t0k3n","payload":[1]})", 400, "{\"error\":\"invalid json\"}\n"},
      {R"({"payload":{}})", 400, "{\"error\":\"token is required\"}\n"},
      {R"({"token":"other"})", 404, "{\"detail\":\"unknown webhook token\"}\n"},
  };
  for (const auto& c : cases) {
    const test::ApiResponse answer = Fire(c.Body);
    EXPECT_EQ(answer.Status, c.Status) << c.Body;
    EXPECT_EQ(answer.Body, c.Answer) << c.Body;
  }
  EXPECT_EQ(Fire("").Headers.Get("Content-Type"), "text/plain; charset=utf-8");

  db_.Exec("UPDATE webhook_triggers SET name = $1", std::string("quote\" \\ ") + std::string(100, 'n'));
  // Narrowing the column makes the insert of the task fail inside the database, which is how the
  // test reaches the 500 path. Reading the answer through JSON() also proves that the hand-built
  // text parses.
  db_.Exec("ALTER TABLE tasks ALTER COLUMN created_by TYPE VARCHAR(20)");
  const test::ApiResponse failed = Fire(R"({"token":"t0k3n"})");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_THAT(failed.JSON()["error"].String(), ::testing::HasSubstr("value too long")) << failed.Body;

  EXPECT_EQ(api_.WithoutToken().Post("/internal/webhooks/fire", R"({"token":"t0k3n"})").Refusal(),
            "401 missing or invalid X-Internal-Token");
  // The body has no token either, so this shows that the missing database is noticed first.
  EXPECT_EQ(ServeWithoutDatabase(Register).Post("/internal/webhooks/fire", "{}").Body,
            "{\"error\":\"database not configured\"}\n");
  // Covers the failed insert as well: it left no task behind.
  EXPECT_EQ(db_.Count("tasks"), 0);
}

}  // namespace
}  // namespace qv::api::webhooks
