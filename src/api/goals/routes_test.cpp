/*
 * Drives the goal routes through an API client against a database that starts with one idea and
 * one folder. The model is scripted: a test queues an answer with model_.Answer, and the tests
 * that queue none expect the failure "model unreachable". The cases cover refusals, the order of
 * stream events, the match between the streamed and the direct reply, pings during a slow model
 * call, and the conditions for a roll-up.
 */
#include "api/goals/routes.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/sync.h"
#include "platform/httpx/body.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "workflows/goals/testing.h"

namespace qv::api::goals {
namespace {

using ::testing::HasSubstr;
namespace planner = qv::goals;

// A model answer that splits the idea: leaf is false and there are two items, so the tests expect
// the outcome "split" with two children.
constexpr std::string_view kSplit =
    R"({"leaf": false, "reason": "two layers", "items": [{"title": "1. Schema", "reality": 90},)"
    R"( {"title": "2. Routes", "reality": 80, "depends_on": [1]}]})";

// Each test gets its own idea_ and folder_, which are inserted through db_ while the fixture is
// built. These two rows are the baseline for counts of the ideas table.
class GoalRoutesTest : public test::RouteTest {
 protected:
  // Reduces the events to their types, in order of arrival, so that a test can compare the whole
  // sequence without its payloads.
  std::vector<std::string> Types(const test::ApiResponse& response) const {
    std::vector<std::string> types;
    for (const json::Value& event : response.Events()) types.push_back(event["type"].String());
    return types;
  }

  planner::test::ScriptedCompletion model_;
  const int64_t idea_ = planner::test::InsertIdea(db_, {{"title", "Goals"}, {"content", "Build goals"}});
  const int64_t folder_ = planner::test::InsertIdea(db_, {{"kind", "folder"}});
  const test::ApiClient api_ = Serve(Register);
};

// Runs the same checks on all three routes, since each goes through NodeID. The client without a
// database sends the valid id 1, because a bad id would be refused with 400 before the pool is
// looked at.
TEST_F(GoalRoutesTest, RefuseBadIdsAndAMissingDatabase) {
  const test::ApiClient bare = ServeWithoutDatabase(Register);
  for (const char* route : {"expand", "expand/stream", "rollup"}) {
    SCOPED_TRACE(route);
    // "0" and "-3" are numbers and are still refused, so an id must be positive as well as
    // readable.
    for (const char* id : {"0", "-3", "abc"}) {
      EXPECT_EQ(api_.Post(fmt::format("/internal/goals/{}/{}", id, route), "").Refusal(),
                "400 invalid node id");
    }
    EXPECT_EQ(bare.Post(fmt::format("/internal/goals/1/{}", route), "").Refusal(),
              "503 database not configured");
    EXPECT_EQ(api_.WithoutToken().Post(fmt::format("/internal/goals/1/{}", route), "").Status, 401);
  }
}

TEST_F(GoalRoutesTest, MapExpansionFailuresToStatuses) {
  EXPECT_EQ(api_.Post("/internal/goals/999/expand", "").Refusal(), "404 node 999 not found");
  EXPECT_EQ(api_.Post(fmt::format("/internal/goals/{}/expand", folder_), "").Refusal(),
            "400 only an idea can be decomposed — a folder already is one");
  // No answer has been queued, so the model call fails and the planner's error maps to 502.
  EXPECT_EQ(api_.Post(fmt::format("/internal/goals/{}/expand", idea_), "").Refusal(),
            "502 system LLM did not return a usable decomposition: model unreachable");

  const test::ApiResponse folder = api_.Post(fmt::format("/internal/goals/{}/expand/stream", folder_), "");
  // The stream has begun before the planner refuses the folder, so HTTP says 200 and the 400
  // travels in the second event. No progress comes between the two.
  EXPECT_EQ(folder.Status, 200);
  ASSERT_EQ(folder.Events().size(), 2U);
  EXPECT_EQ(folder.Events()[0], (json::Object{{"type", "start"}, {"node_id", folder_}}));
  EXPECT_EQ(folder.Events()[1]["status"].Int(), 400);

  const test::ApiResponse failing = api_.Post(fmt::format("/internal/goals/{}/expand/stream", idea_), "");
  // Three progress events come before the model's failure; a successful split reports five.
  EXPECT_EQ(Types(failing), (std::vector<std::string>{"start", "progress", "progress", "progress", "error"}));
  EXPECT_EQ(failing.Events().back()["status"].Int(), 502);
  // The two rows are the fixture's idea and folder.
  EXPECT_EQ(db_.Count("ideas"), 2) << "a failing model changes nothing";
}

// Expands the same idea twice, first streamed and then directly, and checks that the done event
// carries the same kind of result as the plain reply.
TEST_F(GoalRoutesTest, StreamTheExpansionAndAnswerAsTheSynchronousRoute) {
  model_.Answer(std::string(kSplit));
  const test::ApiResponse streamed = api_.Post(fmt::format("/internal/goals/{}/expand/stream", idea_), "");
  EXPECT_EQ(Types(streamed), (std::vector<std::string>{"start", "progress", "progress", "progress",
                                                       "progress", "progress", "done"}));
  const json::Value progress = streamed.Events()[1];
  // The idea's content, "Build goals", is 11 characters long. Step and steps are both 0 in this
  // first report.
  EXPECT_EQ(progress, (json::Object{{"type", "progress"},
                                    {"stage", "document"},
                                    {"message", "Read 11 characters."},
                                    {"step", 0},
                                    {"steps", 0}}));
  const json::Value result = streamed.Events().back()["result"];
  EXPECT_EQ(result["outcome"].String(), "split");
  EXPECT_EQ(result["children"].Items().size(), 2U);
  EXPECT_EQ(db_.Get<std::string>("SELECT kind FROM ideas WHERE id = $1", result["folder_id"].Int()),
            "folder");

  // The second run starts from the database as the first one left it, so only the result's keys
  // and its reason are compared, not the whole values.
  model_.Answer(std::string(kSplit));
  const json::Value direct = api_.Post(fmt::format("/internal/goals/{}/expand", idea_), "").JSON();
  EXPECT_EQ(direct.Members().Keys(), result.Members().Keys());
  EXPECT_EQ(direct["reason"], result["reason"]);
}

// Shows that a ping is sent while the completion is still pending. The model call blocks on an
// event that the test sets only after it has read the ping, so the order cannot come out right by
// chance.
TEST_F(GoalRoutesTest, PingAStreamWhileTheModelThinks) {
  test::FakeClock clock;
  // Declared before the server and the stream, and so destroyed after them, because the completion
  // refers to it.
  Event answered;
  planner::UseCompletion([&](const Context& ctx, const llm::CompletionRequest&) -> Result<std::string> {
    TRY(answered.Wait(ctx));
    return std::string(kSplit);
  });
  // The server's context carries the fake clock, so the 15 seconds pass without real waiting.
  const test::ApiClient api = Serve(Register, Context::Background(clock));
  httpx::Stream stream = api.Open("POST", fmt::format("/internal/goals/{}/expand/stream", idea_));
  // Time may move only once the 15-second timer is armed; advancing earlier would leave the ping
  // waiting for another 15 seconds.
  clock.AwaitTimer(15s);
  clock.AwaitAndAdvance(15s);
  std::string seen;
  // Reads a byte at a time so that nothing after the ping is consumed and the rest of the stream
  // stays whole for the last check. An empty read means that the stream has ended, and it fails
  // the test instead of looping forever.
  while (!seen.ends_with(": ping\n\n")) {
    const Result<std::string> more = httpx::ReadUpTo(stream, 1);
    ASSERT_OK(more);
    ASSERT_FALSE(more->empty()) << seen;
    seen += *more;
  }
  answered.Set();
  const std::string rest = test::Must(httpx::ReadBody(stream));
  EXPECT_THAT(rest, HasSubstr("\"type\":\"done\""));
}

// Takes one folder through each answer in turn: no children, an unfinished child, a model failure,
// and success. The steps build on each other, so their order matters.
TEST_F(GoalRoutesTest, RollUpOnlyAFinishedGoal) {
  EXPECT_EQ(api_.Post("/internal/goals/999/rollup", "").Refusal(), "404 node 999 not found");
  EXPECT_EQ(api_.Post(fmt::format("/internal/goals/{}/rollup", folder_), "").Refusal(),
            "409 no active children to roll up");
  const int64_t leaf = planner::test::InsertIdea(
      db_, {{"parent_id", folder_}, {"node_type", "leaf"}, {"node_status", "ready"}, {"content", "done it"}});
  EXPECT_EQ(api_.Post(fmt::format("/internal/goals/{}/rollup", folder_), "").Refusal(),
            "409 children not all done");

  // Marks the child done directly in the table. From here the roll-up gets as far as asking the
  // model, which has no answer queued yet.
  db_.Exec("UPDATE ideas SET node_status = 'done' WHERE id = $1", leaf);
  EXPECT_EQ(api_.Post(fmt::format("/internal/goals/{}/rollup", folder_), "").Refusal(),
            "500 rollup failed: the system LLM could not be asked: model unreachable");
  EXPECT_TRUE(log_.Contains("goal rollup failed"));
  model_.Answer(R"({"summary": "Shipped", "score": 82})");
  // The failed attempt does not stand in the way of a second one. The reason is empty and ok is
  // true, so the route passes the planner's answer through whole.
  const json::Value done = api_.Post(fmt::format("/internal/goals/{}/rollup", folder_), "").JSON();
  EXPECT_EQ(done, (json::Object{{"ok", true},
                                {"node_id", folder_},
                                {"status", "done"},
                                {"score", 82},
                                {"summary", "Shipped"},
                                {"reason", ""}}));
}

}  // namespace
}  // namespace qv::api::goals
