/*
 * Tests the decision routes over HTTP against a database and a fake gate. The fake records the
 * limits and actions it receives and answers with values built from its arguments, so a test can
 * check both what reached the gate and what came back. The fixture binds the gate before it serves
 * the routes, because registration copies it. Recorded decisions are checked by reading the newest
 * row of repo_memories.
 */
#include "api/decisions/routes.h"

#include <cstdint>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/decisions/gate.h"
#include "api/testing.h"
#include "vault/redactor.h"
#include "vault/testing.h"

namespace qv::api::decisions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Members are initialized in the order of declaration, which this fixture relies on: the
// repository before its task, and the gate before the server.
class DecisionRoutesTest : public test::RouteTest {
 protected:
  std::vector<int64_t> limits_;
  std::vector<std::string> actions_;

  // Returns a value only so that it can initialize bound_ and thereby run before api_ is built.
  bool Bind() {
    auto gate = std::make_shared<Gate>();
    gate->ListOpenDecisions = [this](const Context&, db::Pool&,
                                     int64_t limit) -> Result<std::vector<OpenDecision>> {
      limits_.push_back(limit);
      return std::vector<OpenDecision>{{.ID = 4, .TaskKey = "AB-1", .Payload = json::Object{{"x", 1}}}};
    };
    gate->RaiseGate = [this](const Context&, db::Pool&, int64_t task_id, std::string_view,
                             std::string_view action, const json::Object&,
                             std::optional<int64_t>) -> Result<GateResult> {
      actions_.emplace_back(action);
      // Returns the task id as the decision id, so the response shows which task the route passed
      // on.
      return GateResult{.Decision = "blocked", .DecisionID = task_id, .Kind = "deploy"};
    };
    gate->ResolveDecision = [](const Context&, db::Pool&, int64_t id, std::string_view verdict,
                               std::string_view, const std::optional<json::Object>&,
                               std::string_view by) -> Result<json::Object> {
      // The verdict "boom" stands for a gate that fails. Other verdicts come back as a successful
      // call whose reason echoes the verdict, the id and who resolved it.
      if (verdict == "boom") return Error("decision \"store\" broke");
      return json::Object{{"ok", false},
                          {"reason", fmt::format("unknown decision '{}' of {} by {}", verdict, id, by)}};
    };
    deps_.DecisionGate = gate;
    return true;
  }

  test::ApiResponse Record(const test::ApiClient& api, std::string_view target,
                           const json::Object& body) const {
    return api.Post(target, json::Encode(body));
  }
  // Reads one column or JSON expression of the newest memory as text, so a boolean arrives as "t"
  // or "f". The expression goes into the SQL unquoted, which allows metadata->>'choice'.
  std::string Stored(std::string_view column) const {
    return db_.Get<std::string>(
        fmt::format("SELECT {}::text FROM repo_memories ORDER BY id DESC LIMIT 1", column));
  }

  const int64_t repo_ = db_.InsertRepo({{"name", "api"}});
  const int64_t task_ = db_.InsertTask({{"task_key", "AB-1"}, {"repo_id", repo_}});
  // Must stay above api_: Register copies the gate while Serve runs, and a gate bound afterwards
  // would not be called.
  const bool bound_ = Bind();
  const test::ApiClient api_ = Serve(Register);
};

TEST_F(DecisionRoutesTest, FrontsTheGateWithItsOwnChecks) {
  const json::Value listed = api_.Get("/internal/decisions?limit=0").JSON()["decisions"][0];
  EXPECT_EQ(listed["payload"]["x"].Int(), 1);
  EXPECT_EQ(listed["task_key"].String(), "AB-1");
  EXPECT_FALSE(listed.Has("title")) << "an empty title is left out, as is an empty resume token";
  EXPECT_FALSE(listed.Has("resume_token"));
  api_.Get("/internal/decisions?limit=10000");
  api_.Get("/internal/decisions?limit=abc");
  // One entry for each of the three list calls, in order: 0 is raised to 1, 10000 is cut to 500,
  // and "abc" falls back to 50.
  EXPECT_EQ(limits_, (std::vector<int64_t>{1, 500, 50}));

  EXPECT_EQ(api_.Post("/internal/decisions/x/resolve", "{}").Body, "{\"error\":\"invalid decision id\"}\n");
  // An empty body is refused as invalid JSON, while "{}" would bind.
  EXPECT_EQ(api_.Post("/internal/decisions/3/resolve", "").Refusal(), "400 invalid json body");
  EXPECT_EQ(api_.WithoutToken().Post("/internal/decisions/3/resolve", "{}").Status, 401);
  EXPECT_EQ(api_.Post("/internal/decisions/3/resolve", R"({"decision": "maybe"})").JSON()["reason"].String(),
            "unknown decision 'maybe' of 3 by operator");
  EXPECT_EQ(api_.Post("/internal/decisions/3/resolve", R"({"decision": "boom"})").Refusal(),
            "500 decision \"store\" broke");

  EXPECT_EQ(api_.Post("/internal/tasks/AB-1/gate", R"({"action": "  "})").Refusal(),
            "422 action is required");
  EXPECT_EQ(api_.Post("/internal/tasks/NO-1/gate", R"({"action": "push"})").Refusal(),
            "404 task 'NO-1' not found");
  // Covers the two refusals above, the blank action and the unknown task.
  EXPECT_TRUE(actions_.empty()) << "refusals come before the gate";
  const json::Value raised =
      api_.Post("/internal/tasks/AB-1/gate", json::Encode(json::Object{{"action", std::string(3000, 'a')}}))
          .JSON();
  // The fake returned the id it was given, so task_ here proves that the key AB-1 was resolved to
  // its row.
  EXPECT_EQ(raised, (json::Object{{"decision", "blocked"}, {"decision_id", task_}, {"kind", "deploy"}}));
  ASSERT_EQ(actions_.size(), 1U);
  EXPECT_EQ(actions_[0].size(), 2000U);
}

TEST_F(DecisionRoutesTest, AnActionIsMaskedBeforeItIsCut) {
  test::ScopedVault vault(&db_.Pool());
  vault::RegisterNamed("deploy_key", "hunter2-very-secret");
  // 1990 letters and a 19-character secret make 2009, so the limit of 2000 falls inside the
  // secret. Cutting first would leave "hunter2-ve", which no longer matches the registered value
  // and would go through unmasked.
  const std::string action = std::string(1990, 'a') + "hunter2-very-secret";
  ASSERT_EQ(api_.Post("/internal/tasks/AB-1/gate", json::Encode(json::Object{{"action", action}})).Status,
            200);
  ASSERT_EQ(actions_.size(), 1U);
  EXPECT_THAT(actions_[0], Not(HasSubstr("hunter")));
  EXPECT_THAT(actions_[0], StartsWith(std::string(1990, 'a')));
}

TEST_F(DecisionRoutesTest, WithoutABoundGateTheInboxIsEmptyAndNothingIsRaised) {
  deps_.DecisionGate = nullptr;
  // A second server is needed because api_ was registered with the fixture's gate and still holds
  // its copy.
  const test::ApiClient api = Serve(Register);
  EXPECT_EQ(api.Get("/internal/decisions").JSON(), (json::Object{{"decisions", json::Array{}}}));
  EXPECT_EQ(api.Post("/internal/tasks/AB-1/gate", R"({"action": "push"})").Status, 503);
}

TEST_F(DecisionRoutesTest, RecordsADecisionAsRepositoryMemory) {
  // Sends no token, a blank agent, and a choice both as a field and inside the metadata, to show
  // which of them wins.
  const test::ApiResponse stored =
      Record(api_.WithoutToken(), "/internal/tasks/AB-1/decisions",
             {{"choice", "y"}, {"agent", "  "}, {"metadata", json::Object{{"choice", "x"}, {"n", 1}}}});
  ASSERT_EQ(stored.Status, 200) << stored.Body;
  EXPECT_EQ(stored.JSON()["admission"].String(), "review_required");
  EXPECT_EQ(stored.JSON()["task_key"].String(), "AB-1");
  EXPECT_EQ(Stored("content"), "y");
  EXPECT_EQ(Stored("metadata->>'choice'"), "y");
  // The key itself has to be missing, not just empty, since the agent was only spaces.
  EXPECT_EQ(Stored("metadata ? 'agent'"), "f");
  EXPECT_EQ(db_.Count("task_events WHERE task_id = $1 AND event_type = 'decision_recorded'", task_), 1);

  const std::string repo_path = fmt::format("/internal/repos/{}/memory/decisions", repo_);
  // The blank problem is not replaced by the choice, because only a problem of zero length is.
  EXPECT_EQ(Record(api_, repo_path, {{"problem", "  "}, {"choice", "y"}}).Refusal(),
            "422 problem or choice is required");
  // An operator's claim needs a token, although the route itself is open. The mixed case shows
  // that the kind is normalized before it is judged.
  EXPECT_EQ(Record(api_.WithoutToken(), repo_path, {{"choice", "y"}, {"source_kind", "Operator_Asserted"}})
                .Refusal(),
            "401 operator authentication required");
  const test::ApiResponse asserted = Record(
      api_, repo_path, {{"problem", "which queue"}, {"choice", "y"}, {"source_kind", "Operator_Asserted"}});
  ASSERT_EQ(asserted.Status, 200) << asserted.Body;
  EXPECT_EQ(asserted.JSON()["admission"].String(), "established");
  // With both fields filled, the problem becomes the content.
  EXPECT_EQ(Stored("content"), "which queue");

  EXPECT_EQ(api_.Post("/internal/repos/x/decisions", "{}").Refusal(), "422 repo_id must be an integer");
  EXPECT_EQ(api_.Post(repo_path, "nope").Refusal(), "400 invalid json");
  // A task without a repository has no memory to record into, so the task route refuses it.
  db_.InsertTask({{"task_key", "LONE-1"}});
  EXPECT_THAT(Record(api_, "/internal/tasks/LONE-1/decisions", {{"choice", "y"}}).Refusal(),
              HasSubstr("400 task 'LONE-1' has no repository"));
}

}  // namespace
}  // namespace qv::api::decisions
