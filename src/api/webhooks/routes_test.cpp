#include "api/webhooks/routes.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"

namespace qv::api::webhooks {
namespace {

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
  EXPECT_EQ(fired.JSON()["task_id"], db_.Get("SELECT id FROM tasks"));
  EXPECT_EQ(fired.JSON()["task_key"], db_.Get<std::string>("SELECT task_key FROM tasks"));
}

TEST_F(WebhookRouteTest, EachRefusalHasItsForm) {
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
  db_.Exec("ALTER TABLE tasks ALTER COLUMN created_by TYPE VARCHAR(20)");
  const test::ApiResponse failed = Fire(R"({"token":"t0k3n"})");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_THAT(failed.JSON()["error"].String(), ::testing::HasSubstr("value too long")) << failed.Body;

  EXPECT_EQ(api_.WithoutToken().Post("/internal/webhooks/fire", R"({"token":"t0k3n"})").Refusal(),
            "401 missing or invalid X-Internal-Token");
  EXPECT_EQ(ServeWithoutDatabase(Register).Post("/internal/webhooks/fire", "{}").Body,
            "{\"error\":\"database not configured\"}\n");
  EXPECT_EQ(db_.Count("tasks"), 0);
}

}  // namespace
}  // namespace qv::api::webhooks
