/*
 * Seeds task, event and finding rows by hand and reads them back through the served review route.
 * The order of the inserts is part of each case, since the route takes the highest ids as newest
 * and replays events by id. The cases cover a task without a loop, an old loop hidden by a newer
 * one, a loop without a run and a round stored twice.
 */
#include "api/review/routes.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "api/testing.h"

namespace qv::api::review {
namespace {

class ReviewRouteTest : public test::RouteTest {
 protected:
  // Run 0 leaves the column out, so the row has no run id, which is how a loop without a run looks
  // to the route.
  int64_t Event(int64_t task, std::string_view type, const json::Object& payload, int64_t run = 0) const {
    json::Object columns{{"task_id", task}, {"event_type", type}, {"payload", payload}};
    if (run != 0) columns.Set("run_id", run);
    return db_.Insert("task_events", columns);
  }

  // `more` is applied last, so it can add columns or replace one of the defaults set here.
  void Finding(int64_t task, int64_t run, int64_t round, std::string_view id,
               const json::Object& more = {}) const {
    json::Object columns{{"task_id", task},        {"round", round},
                         {"finding_id", id},       {"fingerprint", "ab"},
                         {"severity", "blocking"}, {"title", "Title " + std::string(id)}};
    if (run != 0) columns.Set("run_id", run);
    for (const auto& [key, value] : more) columns.Set(key, value);
    db_.Insert("review_findings", columns);
  }

  // The route is registered as open, so each request goes out without a token.
  const test::ApiClient api_ = Serve(Register).WithoutToken();
};

TEST_F(ReviewRouteTest, ATaskWithoutALoopShowsItsSettingsAndNoOutcome) {
  // One key in two repositories: the newer task is the one described.
  db_.InsertTask({{"task_key", "RV-1"}, {"repo_id", db_.InsertRepo()}, {"review_vendor", "google"}});
  // Inserted second and so given the higher id. The reviewer set on the first task must not show
  // up in the answer.
  db_.InsertTask(
      {{"task_key", "RV-1"}, {"repo_id", db_.InsertRepo()}, {"review_loop", true}, {"review_max_rounds", 3}});
  // Comparing the whole object also catches a key that is added or lost, and pins null as the
  // outcome rather than a missing key.
  EXPECT_EQ(api_.Get("/internal/tasks/RV-1/review").JSON(),
            (json::Object{{"outcome", json::Value()},
                          {"task_key", "RV-1"},
                          {"enabled", true},
                          {"reviewer", json::Object{{"vendor", ""}, {"model", ""}}},
                          {"max_rounds", 3},
                          {"rounds", json::Array()},
                          {"reason", ""},
                          {"open", json::Array()}}));
  EXPECT_EQ(api_.Get("/internal/tasks/NONE-1/review").Refusal(), "404 task not found");
  EXPECT_EQ(ServeWithoutDatabase(Register).WithoutToken().Get("/internal/tasks/RV-1/review").Refusal(),
            "503 database unavailable");
}

TEST_F(ReviewRouteTest, ShowsOnlyTheNewestLoopWithItsRoundsAndHold) {
  const int64_t task = db_.InsertTask({{"task_key", "RV-2"}, {"review_loop", true}});
  const int64_t old_run = db_.Insert("task_runs", {{"task_id", task}});
  const int64_t run = db_.Insert("task_runs", {{"task_id", task}});
  // The old loop closes as clean and uses round number 1 as well. If the loops were mixed, its
  // finding, its model or its outcome would turn up in the checks below.
  Event(task, "review_started", {}, old_run);
  Finding(task, old_run, 1, "old");
  Event(task, "review_round", {{"round", 1}, {"model", "a/old"}}, old_run);
  Event(task, "review_clean", {{"rounds", 1}}, old_run);

  Event(task, "review_started", {}, run);
  Finding(task, run, 1, "f1", {{"action", "fixed"}, {"reply", "done"}, {"line", 4}, {"confidence", 90}});
  Finding(task, run, 1, "f2");
  Event(task, "review_round", {{"round", 1}, {"model", "a/m"}}, run);
  // Read while the loop is still open: a round has been stored but no closing event, so the
  // outcome has to be "running".
  const json::Value running = api_.Get("/internal/tasks/RV-2/review").JSON();
  EXPECT_EQ(running["outcome"], "running");
  ASSERT_EQ(running["rounds"].Items().size(), 1U);
  const json::Value& fixed = running["rounds"][0]["findings"][0];
  EXPECT_EQ(fixed["id"], "f1");
  EXPECT_EQ(fixed["action"], "fixed");
  EXPECT_EQ(fixed["line"], 4);
  EXPECT_EQ(fixed["confidence"], 90);
  // f2 was stored without these columns, and each must arrive as null, not as 0 or an empty
  // string.
  const json::Value& open = running["rounds"][0]["findings"][1];
  EXPECT_TRUE(open["action"].IsNull());
  EXPECT_TRUE(open["line"].IsNull());
  EXPECT_TRUE(open["line_end"].IsNull());
  EXPECT_TRUE(open["confidence"].IsNull());

  // No finding rows exist for round 2, so its list has to be an empty array further down.
  Event(task, "review_round", {{"round", 2}, {"model", "a/m"}}, run);
  const json::Array open_list{json::Object{
      {"id", "f2"}, {"path", "a.cc"}, {"line", 0}, {"severity", "blocking"}, {"title", "Title f2"}}};
  // `hold` alone separates "hold" from "handoff"; the reason is passed through as text.
  Event(task, "review_handoff", {{"reason", "max_rounds"}, {"hold", true}, {"findings", open_list}}, run);
  const json::Value held = api_.Get("/internal/tasks/RV-2/review").JSON();
  EXPECT_EQ(held["outcome"], "hold");
  EXPECT_EQ(held["reason"], "max_rounds");
  EXPECT_EQ(held["open"], json::Value(open_list));
  ASSERT_EQ(held["rounds"].Items().size(), 2U);
  EXPECT_EQ(held["rounds"][1]["findings"], json::Value(json::Array()));
  EXPECT_EQ(held["rounds"][0]["model"], "a/m");
}

TEST_F(ReviewRouteTest, ALoopWithoutARunReadsTheFindingsStoredWithoutOne) {
  const int64_t task = db_.InsertTask({{"task_key", "RV-3"}});
  Event(task, "review_started", {});
  // Both the start event and this finding lack a run id, so the match is NULL against NULL. A
  // plain `=` in the query would lose the finding.
  Finding(task, 0, 1, "f1");
  Event(task, "review_round", {{"round", 1}, {"model", "a/m"}});
  Event(task, "review_handoff", {{"reason", "reviewer_error"}, {"hold", false}, {"findings", json::Array()}});
  const json::Value answer = api_.Get("/internal/tasks/RV-3/review").JSON();
  EXPECT_EQ(answer["outcome"], "handoff");
  EXPECT_EQ(answer["rounds"][0]["findings"][0]["id"], "f1");
}

// An event stored twice, by a write tried again after its answer was lost, tells its round once.
TEST_F(ReviewRouteTest, ARoundStoredTwiceIsToldOnce) {
  const int64_t task = db_.InsertTask({{"task_key", "RV-4"}});
  Event(task, "review_started", {});
  // Two events for round 1 and one for round 2 make three rows but only two rounds in the answer.
  for (int again = 0; again < 2; ++again) Event(task, "review_round", {{"round", 1}, {"model", "a/m"}});
  Event(task, "review_round", {{"round", 2}, {"model", "a/m"}});
  const json::Value answer = api_.Get("/internal/tasks/RV-4/review").JSON();
  ASSERT_EQ(answer["rounds"].Items().size(), 2U);
  EXPECT_EQ(answer["rounds"][0]["round"], 1);
  EXPECT_EQ(answer["rounds"][1]["round"], 2);
}

}  // namespace
}  // namespace qv::api::review
