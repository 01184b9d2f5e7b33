#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/httpapi/response.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/worker.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;

httpapi::Response Says(std::string_view text) {
  return httpapi::WriteJSON(
      200, json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}});
}

const httpapi::Response kOverloaded = httpapi::WriteJSON(
    529, json::Object{{"type", "error"}, {"error", json::Object{{"message", "overloaded"}}}});

using Placed = std::tuple<int64_t, int64_t, std::string>;
using Verdict = std::tuple<std::string, int64_t, std::string>;

// The system LLM is a loopback stand-in of the vendor's API, answering each call in turn.
class GoalGraphTest : public ::testing::Test {
 protected:
  GoalGraphTest() {
    model_.OnEach("POST /anthropic",
                  {kOverloaded,
                   Says("```json\n{\"leaf\": false, \"reason\": \"schema first\", \"items\": ["
                        "{\"title\": \"1. Add the table\", \"description\": \"Create it.\", \"reality\": 90},"
                        "{\"title\": \"2. Add the route\", \"acceptance\": \"It answers.\", \"reality\": 60,"
                        " \"depends_on\": [1]}]}\n```"),
                   Says(R"({"summary": "Both landed.", "score": 85, "evidence": "the route answers"})"),
                   Says(R"({"summary": "Half of it.", "score": 40})"), kOverloaded});
    db_.SetSetting("system_llm_vendor", "anthropic");
    db_.SetSetting("system_llm_model", "claude-sonnet-latest");
    db_.SetSetting("system_llm_mode", "api");
  }

  std::vector<std::string> Types(const ApiResponse& response) const {
    std::vector<std::string> types;
    for (const json::Value& event : response.Events()) types.push_back(event["type"].String());
    return types;
  }

  HttpFake model_;
  Worker worker_{{.Settings = {{"ANTHROPIC_API_KEY", "sk-ant-loopback-key"}},
                  .Env = {{"LLM_API_URL_ANTHROPIC", model_.URL("/anthropic")}}}};
  const Database& db_ = worker_.DB();
  const ApiClient api_ = worker_.Api();
};

TEST_F(GoalGraphTest, AnIdeaExpandsIntoLeavesBesideItAndRollsUpToDoneOrFailed) {
  const int64_t backlog = db_.Insert("ideas", {{"kind", "folder"}, {"title", "Backlog"}});
  const int64_t idea = db_.Insert("ideas", {{"parent_id", backlog},
                                            {"kind", "idea"},
                                            {"title", "Goals"},
                                            {"content", "<h2>Goals</h2><p>Expand and roll up.</p>"},
                                            {"sort_order", 1}});
  const int64_t sibling =
      db_.Insert("ideas", {{"parent_id", backlog}, {"kind", "idea"}, {"title", "Later"}, {"sort_order", 2}});
  const std::string base = fmt::format("/internal/goals/{}", idea);

  EXPECT_EQ(api_.Post(base + "/expand", "").Status, 502);
  EXPECT_EQ(db_.Count("ideas"), 3) << "a failing model changes nothing";
  EXPECT_EQ(db_.Count("ideas WHERE node_type IS NOT NULL"), 0);

  const ApiResponse streamed = api_.Post(base + "/expand/stream", "");
  ASSERT_EQ(streamed.Status, 200);
  EXPECT_EQ(Types(streamed), (std::vector<std::string>{"start", "progress", "progress", "progress",
                                                       "progress", "progress", "done"}));
  const json::Value result = streamed.Events().back()["result"];
  EXPECT_EQ(result["outcome"].String(), "split");
  const int64_t folder = result["folder_id"].Int();
  ASSERT_EQ(result["children"].Items().size(), 2U);
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'goal_expanded'"), 1);
  EXPECT_EQ(db_.Get<Placed>("SELECT parent_id, sort_order, node_type FROM ideas WHERE id = $1", folder),
            Placed(backlog, 2, "goal"));
  EXPECT_EQ(db_.Get("SELECT sort_order FROM ideas WHERE id = $1", sibling), 3);
  EXPECT_EQ(db_.All<std::string>("SELECT coalesce(stop_reason, '') FROM ideas WHERE parent_id = $1 ORDER BY "
                                 "sort_order",
                                 folder),
            (std::vector<std::string>{"",
                                      "reality 60/100 — below the 70 floor; refine before converting to a "
                                      "task"}));
  EXPECT_THAT(model_.Last("/anthropic").Body, HasSubstr("Expand and roll up."));

  const std::string rollup = fmt::format("/internal/goals/{}/rollup", folder);
  EXPECT_EQ(api_.Post(rollup, "").Refusal(), "409 children not all done");
  db_.Exec("UPDATE ideas SET node_status = 'done' WHERE parent_id = $1", folder);
  const json::Value done = api_.Post(rollup, "").JSON();
  EXPECT_EQ(done["status"].String(), "done");
  EXPECT_EQ(done["score"].Int(), 85);
  const json::Value failed = api_.Post(rollup, "").JSON();
  EXPECT_EQ(failed["status"].String(), "failed");
  EXPECT_EQ(failed["reason"].String(), "rollup score 40 below 60");

  EXPECT_THAT(api_.Post(rollup, "").Refusal(), HasSubstr("500 rollup failed: "));
  EXPECT_EQ(db_.Get<Verdict>("SELECT node_status, evaluator_score, rollup_summary FROM ideas WHERE id = $1",
                             folder),
            Verdict("failed", 40, "Half of it."))
      << "a failing model leaves the last verdict";
  EXPECT_EQ(model_.Count("/anthropic"), 5U);
  EXPECT_EQ(model_.Last("/anthropic").Header("x-api-key"), "sk-ant-loopback-key");
}

}  // namespace
}  // namespace qv::test
