/*
 * Checks how later events turn into verdicts on a finished run: the bare decision over a table of
 * fates, the search for task keys in a text, and the store's marking and polling against a test
 * database and a test Git host. The fixtures build on each other, the first delivering successful
 * runs of a chosen age and the second opening a pull request for each and polling it. Summaries
 * are compared as whole strings, so the order in which verdicts were recorded counts as well.
 */
#include "modelevals/downstream.h"

#include "base/text.h"
#include "base/time.h"
#include "gitops/testing.h"
#include "modelevals/rework.h"
#include "modelevals/testing.h"
#include "support/temp_dir.h"

namespace qv::modelevals {
namespace {

using gitops::PRState;
using std::chrono::days;
using test::IsOkAnd;
using test::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DecidePROutcomeTest, GivesOnlyTheVerdictsThatAreCertain) {
  const PRState open{"open"};
  const PRState merged{"merged", "abc"};
  // The words stand for merged, closed unmerged and reverted, in that order, and a shorter list
  // leaves the rest untold. An open pull request turns into "fail na na" at exactly 14 days, not a
  // second earlier. With "abc" in the state, a pass on the revert needs both a finished search and
  // 14 days, while a revert that was found decides at any age.
  const std::pair<PRFate, std::string_view> cases[] = {
      {{}, "na na na"},
      {{.HasPR = true}, ""},
      {{.HasPR = true, .State = open, .Age = days(14) - 1s}, ""},
      {{.HasPR = true, .State = open, .Age = days(14)}, "fail na na"},
      {{.HasPR = true, .State = PRState{"closed"}}, "fail fail na"},
      {{.HasPR = true, .State = PRState{"merged"}}, "pass pass na"},
      {{.HasPR = true, .State = merged, .RevertSearched = true, .Age = days(13)}, "pass pass"},
      {{.HasPR = true, .State = merged, .Age = days(14)}, "pass pass"},
      {{.HasPR = true, .State = merged, .RevertSearched = true, .Age = days(14)}, "pass pass pass"},
      {{.HasPR = true, .State = merged, .RevertSHA = "def", .RevertSearched = true}, "pass pass fail"},
  };
  for (const auto& [fate, want] : cases) {
    EXPECT_EQ(
        Join(Transform(DecidePROutcome(fate), [](const Eval& eval) { return ToJSON(eval.Verdict); }), " "),
        want);
  }
}

// "ME-1" is the task's own key and is left out, "abc-13" lacks the capitals, "ABC-DEF" the digit,
// and the second "ABC-12" is a repeat. "X2-A" shows that the digit may stand before the hyphen.
TEST(MentionedTaskKeysTest, NeedsCapitalsAndADigit) {
  EXPECT_THAT(MentionedTaskKeys("ME-1", "ABC-12 abc-13 ABC-DEF ME-1 X2-A, ABC-12"),
              ElementsAre("ABC-12", "X2-A"));
}

class ReworkTest : public StoreFixture {
 protected:
  // The metric row of a task that succeeded `days_ago`.
  int64_t Deliver(const json::Object& task_columns, int days_ago, std::string_view pr_url = "") const {
    const int64_t task = db_.InsertTask(task_columns);
    // The ID is that of the metric row, by which the tests look up verdicts, not that of the run
    // or the task.
    const int64_t id =
        Must(store_.RecordAuthor(ctx_, InsertRun(task, {{"pr_url", pr_url}}, days_ago), {})).ID;
    Must(store_.MarkFinal(ctx_, task));
    return id;
  }
};

TEST_F(ReworkTest, ANewTaskMarksTheTasksItNamesForAWeek) {
  // Six and eight days lie on either side of the week within which a mention counts.
  const int64_t recent = Deliver({{"task_key", "AB-1"}}, 6);
  const int64_t old = Deliver({{"task_key", "AB-2"}}, 8);
  // The text names AB-1, but a task created by "workflow:7" marks nothing.
  EXPECT_THAT(
      store_.MarkRework(ctx_, db_.InsertTask({{"title", "After AB-1"}, {"created_by", "workflow:7"}})),
      IsOkAnd(0));
  // Both old tasks are named here, AB-2 in the title and AB-1 in the description, yet the count is
  // 1 because AB-2 is past its week.
  EXPECT_THAT(store_.MarkRework(
                  ctx_, db_.InsertTask({{"task_key", "AB-3"}, {"title", "AB-2"}, {"description", "AB-1"}})),
              IsOkAnd(1));
  EXPECT_EQ(json::Encode(Detail(recent, "downstream.rework")),
            R"({"by_task":"AB-3","reason":"a new task names AB-1"})");
  EXPECT_THAT(Verdicts(old), IsEmpty());
}

class OutcomePollUnixTest : public ReworkTest {
 protected:
  // The repository row holds a reference in place of the token, so that a poll has to go through
  // the resolver that Poll() passes in.
  OutcomePollUnixTest() {
    json::Object columns = host_.RepoColumns();
    columns.Set("gitea_token", "vault:repo/TOKEN");
    repo_ = db_.InsertRepo(columns);
  }

  int64_t DeliverPR(std::string_view key, int days_ago) {
    // The tests address pull requests by number, counting from 1 in the order of these calls.
    return Deliver({{"repo_id", repo_}, {"task_key", key}}, days_ago, host_.Open(key).URL);
  }

  PollReport Poll() const {
    const auto resolve = [](const Context&, std::string_view stored) {
      return std::string(stored == "vault:repo/TOKEN" ? test::GitHost::kToken : stored);
    };
    return store_.PollOutcomes(ctx_, git_, resolve, now_);
  }

  std::string Summary(int64_t metric_id) const {
    return ReplaceAll(Join(Verdicts(metric_id), ", "), "downstream.", "");
  }

  test::GitHost host_;
  // Must stay above `git_`, whose initializer reads its path: members are initialized in the order
  // of their declaration.
  test::TempDir dir_;
  gitops::Ops git_ = test::GitOps(dir_.Path());
  int64_t repo_ = 0;
};

TEST_F(OutcomePollUnixTest, RecordsEachFateAndAsksNothingTwice) {
  // The ages choose the verdicts: at 14 days a merge without a revert is final, at 2 and 5 days
  // only a close or a revert settles the run, and at 38 days the run is no longer polled.
  const int64_t kept = DeliverPR("AB-1", 14);
  const int64_t closed = DeliverPR("AB-2", 2);
  const int64_t reverted = DeliverPR("AB-3", 5);
  const int64_t without_pr = Deliver({{"repo_id", repo_}}, 1);
  const int64_t too_old = DeliverPR("AB-4", 38);
  host_.Merge(1, host_.Origin().PushCommit("main", {{"a", "1"}}), now_ - days(13));
  host_.Close(2, now_ - days(1));
  const std::string merge = host_.Origin().PushCommit("main", {{"b", "1"}});
  host_.Merge(3, merge, now_ - days(4));
  // The message names the full hash of AB-3's merge in the words that `git revert` writes, so the
  // merge of AB-1 on the same branch stays unreverted.
  const std::string revert =
      host_.Origin().PushCommit("main", {{"b", "0"}}, "This reverts commit " + merge + ".");
  // Runs before the poll, which is why "rework fail" comes first in the summary of AB-3.
  ASSERT_OK(store_.MarkRework(ctx_, db_.InsertTask({{"title", "Redo AB-3"}})));

  const PollReport report = Poll();
  EXPECT_EQ(report.Err, std::nullopt);
  EXPECT_EQ(report.Settled, 4);
  EXPECT_EQ(Summary(kept), "pr_merged pass, pr_closed_unmerged pass, pr_reverted pass, rework pass");
  EXPECT_EQ(Summary(closed), "pr_merged fail, pr_closed_unmerged fail, pr_reverted na");
  EXPECT_EQ(Summary(reverted), "rework fail, pr_merged pass, pr_closed_unmerged pass, pr_reverted fail");
  EXPECT_EQ(Summary(without_pr), "pr_merged na, pr_closed_unmerged na, pr_reverted na");
  EXPECT_EQ(Summary(too_old), "");
  EXPECT_EQ(Detail(closed, "downstream.pr_merged")["closed_at"].String(), FormatRFC3339(now_ - days(1)));
  EXPECT_EQ(Detail(reverted, "downstream.pr_reverted"),
            json::Value(json::Object{{"merge_sha", merge}, {"revert_sha", revert}}));
  EXPECT_EQ(db_.Count("run_evals WHERE source <> 'downstream'"), 0);

  // The number of requests must be taken before the second poll. AB-4 still has an open pull
  // request and no verdict, but it causes no request either.
  const size_t asked = host_.Server().Count();
  EXPECT_EQ(Poll().Settled, 0);
  EXPECT_EQ(host_.Server().Count(), asked);
}

TEST_F(OutcomePollUnixTest, OneFailureLeavesTheOtherRunsSettled) {
  for (int number = 1; number <= 3; ++number) {
    DeliverPR(fmt::format("AB-{}", number), 5 - number);
    host_.Close(number, now_);
  }
  // A local repository's pull request brings neither a verdict nor an error: the message below has
  // a single line, and the run stays pending together with AB-2.
  Deliver({{"repo_id", db_.InsertRepo({{"provider", "local"}})}}, 1, "http://host/pulls/9");
  host_.Server().On("GET /api/v1/repos/acme/app/pulls/2", 500, "broken");

  const PollReport report = Poll();
  EXPECT_EQ(report.Settled, 2);
  ASSERT_TRUE(report.Err);
  EXPECT_THAT(Lines(report.Err->Message()), ElementsAre(::testing::HasSubstr("500")));
  EXPECT_EQ(Must(store_.PendingPROutcomes(ctx_, 10)).size(), 2u);
}

}  // namespace
}  // namespace qv::modelevals
