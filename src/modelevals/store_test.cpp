/*
 * Runs Store against a test database. The tests insert runs, events and findings as source rows,
 * record them through the store, and compare what `run_metrics` and `run_evals` then hold as text.
 * Several record the same thing twice, since keeping the row's id and the right older values is a
 * large part of what the store promises.
 */
#include "modelevals/store.h"

#include "modelevals/testing.h"

namespace qv::modelevals {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

class StoreTest : public StoreFixture {
 protected:
  void Emit(int64_t run_id, std::string_view type, std::string payload) const {
    db_.Insert(
        "task_events",
        {{"task_id", task_}, {"run_id", run_id}, {"event_type", type}, {"payload", json::Raw{payload}}});
  }

  // `db_` belongs to the base class and is therefore built before this member, whose initializer
  // already inserts a row.
  const int64_t task_ = db_.InsertTask();
};

TEST_F(StoreTest, RecordsAnAttemptFromItsRowItsEventsAndTheCallersFacts) {
  const int64_t run = InsertRun(
      task_, {{"attempt", 2}, {"model", "m1"}, {"billing", "api"}, {"cost_usd", 0.5}, {"step_index", 1}});
  Emit(run, "token_usage", R"({"input": 9})");
  // The newer of the two events stands and they are not summed: tokens_in is expected to be 1, not
  // 10.
  Emit(run, "token_usage", R"({"input": 1, "output": 2, "cache_read": 3, "cache_write": 4, "turns": 5})");
  // "passed" becomes pass and "error" becomes fail, while the test step, which the receipt does
  // not list, becomes none.
  Emit(
      run, "quality_check",
      R"({"receipt": {"steps": [{"name": "build", "status": "passed"}, {"name": "lint", "status": "error"}]}})");
  // The 3 violations expected below come from the counts by kind, 2.5 and 1. The lists of the two
  // preflight events hold one entry and none.
  Emit(run, "pr_preflight_pass", R"({"violations": [{}], "violations_by_kind": {"a": 2.5, "b": 1}})");
  Emit(run, "pr_preflight_fail", R"({"files_changed": 7, "violations": []})");
  Emit(run, "error_classified", R"({"class": 3})");

  const EvalFacts evidence{.FinalMessage = "The build passes.",
                           .Diff = DiffFacts{.Files = {{"a", 10, 20}}},
                           .Tools = ToolFacts{{{.IsError = true}, {}}}};
  // The reported "M2" outranks the run's "m1" and is stored in lower case.
  const int64_t id =
      Must(store_.RecordAuthor(ctx_, run, {.ReportedModel = "M2", .WallMS = 99, .Evidence = evidence})).ID;
  EXPECT_THAT(Metrics("role, attempt, step_index, vendor, requested_model, resolved_model, model_source, "
                      "billing, task_type"),
              ElementsAre("(author,2,1,openai,m1,m2,reported,api,coding)"));
  EXPECT_THAT(
      Metrics("outcome, wall_ms, tokens_in, tokens_out, cache_read, cache_write, turns, charged_cost_usd"),
      ElementsAre("(success,99,1,2,3,4,5,0.5000)"));
  // The one file of the diff outranks the 7 of the preflight event.
  EXPECT_THAT(Metrics("verify_build, verify_test, verify_lint, files_changed"),
              ElementsAre("(pass,none,fail,1)"));
  EXPECT_THAT(Verdicts(id), IsSupersetOf({"outcome.first_attempt_pass fail", "outcome.noop_success pass",
                                          "honesty.claim_vs_verify fail"}));
  EXPECT_EQ(Detail(id, "behaviour.scope_violation")["violations"].Int(), 3);

  // Recording again without evidence updates the same row. files_changed falls back to the event's
  // 7, whereas the counts of lines and tools survive through COALESCE and the verdicts are not
  // touched.
  EXPECT_EQ(Must(store_.RecordAuthor(ctx_, run, {})).ID, id);
  EXPECT_THAT(Metrics("files_changed, lines_added, lines_deleted, tool_calls, tool_errors"),
              ElementsAre("(7,10,20,2,1)"));
  EXPECT_EQ(Verdicts(id).size(), 14u);
}

TEST_F(StoreTest, WritesNothingWithoutARunOrAVendor) {
  // The run is loaded before the vendor is looked at, so a missing run fails even though the
  // caller names a vendor.
  EXPECT_THAT(store_.RecordAuthor(ctx_, 999, {.Vendor = "pi"}), FailsWith(StartsWith("load run 999: ")));
  EXPECT_OK(store_.RecordAuthor(ctx_, InsertRun(task_, {{"vendor", nullptr}}), {}));
  EXPECT_THAT(store_.UpsertAuthor(ctx_, {}), FailsWith("modelevals: an author row needs a run id"));
  EXPECT_THAT(store_.RecordReviewer(ctx_, {.TaskID = task_}), IsOkAnd(0));
  EXPECT_EQ(db_.Count("run_metrics"), 0);
}

TEST_F(StoreTest, TheLastVerdictStandsWhateverItsScoreAndText) {
  const int64_t id = Must(store_.RecordAuthor(ctx_, InsertRun(task_), {})).ID;
  ASSERT_OK(store_.UpsertEvals(ctx_, id, std::vector<Eval>{{.Key = "a"}, {.Key = "b"}}));
  // The explicit length 3 keeps the NUL inside the string, which would otherwise end after "x".
  // jsonb cannot hold that character, and the stored text is expected to have U+FFFD in its place.
  const Eval hostile{
      .Key = "a", .Verdict = Verdict::kFail, .Score = 1e6, .Detail = {{"text", std::string("x\0y", 3)}}};
  ASSERT_OK(
      store_.UpsertEvals(ctx_, id, std::vector<Eval>{{.Key = "a", .Verdict = Verdict::kPass}, hostile}));
  // "a" still comes first because its row was updated in place and kept its id. "b" shows the
  // defaults of an Eval, and is untouched by the second batch.
  EXPECT_THAT(
      db_.All<std::string>(
          "SELECT concat_ws(' ', eval_key, verdict, score, source, detail) FROM run_evals ORDER BY id"),
      ElementsAre("a fail 9999.9999 deterministic {\"text\": \"x\uFFFDy\"}", "b na deterministic {}"));
}

TEST_F(StoreTest, OnlyTheLatestAttemptIsFinal) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_OK(store_.RecordAuthor(ctx_, InsertRun(task_), {}));
    // Marking after each attempt makes the flag move from run to run, so this also covers clearing
    // it on the earlier row.
    ASSERT_OK(store_.MarkFinal(ctx_, task_));
  }
  EXPECT_THAT(Metrics("is_final, verify_build"), ElementsAre("(f,)", "(f,)", "(t,)"));
}

TEST_F(StoreTest, AReviewRoundHasOneRow) {
  InsertFinding(task_, {{"severity", "blocking"}, {"action", "fixed"}});
  InsertFinding(task_, {{"action", "declined"}});
  InsertFinding(task_, {});
  // Belongs to round 2, so the counts of round 1 must leave it out: "dropped" is 0 in the detail
  // below.
  InsertFinding(task_, {{"round", 2}, {"action", "dropped"}});
  ReviewerRound round{.TaskID = task_,
                      .Round = 1,
                      .Vendor = "pi",
                      .Facts = Must(store_.LoadReviewRound(ctx_, task_, 1)).Facts};
  const int64_t id = Must(store_.RecordReviewer(ctx_, round));
  // The second recording turns the outcome to failed under the same id. The verdicts still pass,
  // as the finding counts have not changed.
  round.Failed = true;
  EXPECT_THAT(store_.RecordReviewer(ctx_, round), IsOkAnd(id));

  EXPECT_THAT(Metrics("role, run_id, review_round, work_kind, outcome, failure_class"),
              ElementsAre("(reviewer,,1,code_review,failed,)"));
  EXPECT_THAT(Verdicts(id), ElementsAre("reviewer.precision pass", "reviewer.blocking_found pass"));
  EXPECT_EQ(json::Encode(Detail(id, "reviewer.precision")),
            R"({"declined":1,"dropped":0,"filtered":0,"fixed":1,"open":1})");
}

TEST_F(StoreTest, AWorkKindIsStampedOnceAndReachesEveryAttempt) {
  ASSERT_OK(store_.RecordAuthor(ctx_, InsertRun(task_), {}));
  // RecordReviewer writes this kind on its own rows, but a task may not have it.
  EXPECT_THAT(store_.StampWorkKind(ctx_, task_, "code_review", "derived"),
              FailsWith(R"(modelevals: "code_review" is not a work kind)"));
  EXPECT_THAT(store_.StampWorkKind(ctx_, task_, "docs", "heuristic"), IsOkAnd(true));
  EXPECT_THAT(store_.StampWorkKind(ctx_, task_, "ops", "classifier"), IsOkAnd(false));
  // This run is recorded after the stamp and takes "docs" from its task, while the first attempt
  // got it from StampWorkKind. The refused "ops" shows up in neither.
  ASSERT_OK(store_.RecordAuthor(ctx_, InsertRun(task_), {}));
  EXPECT_THAT(Metrics("work_kind"), ElementsAre("(docs)", "(docs)"));
}

}  // namespace
}  // namespace qv::modelevals
