/*
 * Follows the pull requests of successful coding runs and records whether they were merged, closed
 * or reverted. PollOutcomes takes the pending runs from the database, AskFate queries the provider
 * for each, DecidePROutcome turns the answer into verdicts and Settle stores them. A run stays
 * pending until it has a 'downstream.pr_reverted' verdict or leaves the window. Each poll ends by
 * calling PassUnreworked.
 */
#include "modelevals/downstream.h"

#include <utility>

#include "base/collections.h"
#include "base/text.h"
#include "base/time.h"
#include "gitops/provider.h"
#include "modelevals/rework.h"
#include "modelevals/rules.h"
#include "modelevals/store.h"

namespace qv::modelevals {
namespace {

using Days = std::chrono::days;

// How long a pull request is watched, and a day more for the poll that gives the last verdict.
constexpr Duration kOutcomeWindow = Days(14);
// A run that finished 14.5 days ago is old enough for its last verdict and is still selected, so a
// poll has a day in which to give it.
constexpr Duration kPendingWindow = kOutcomeWindow + Days(1);
constexpr int64_t kPollLimit = 200;

// Without `reverted` the third key is left out. PendingPROutcomes looks for exactly that key, so
// the run is asked about again at the next poll.
std::vector<Eval> PRVerdicts(Eval merged, Eval closed_unmerged, std::optional<Eval> reverted) {
  std::vector<Eval> evals{Downstream("downstream.pr_merged", std::move(merged)),
                          Downstream("downstream.pr_closed_unmerged", std::move(closed_unmerged))};
  if (reverted) evals.push_back(Downstream("downstream.pr_reverted", std::move(*reverted)));
  return evals;
}

// The order matters: a revert that was found fails at any age, while its absence only passes after
// 14 days and a search that worked. At 5 days, or after a failed search, there is no verdict yet.
std::optional<Eval> DecideReverted(const PRFate& fate, std::string_view merge_sha) {
  if (!fate.RevertSHA.empty()) return Fail({{"merge_sha", merge_sha}, {"revert_sha", fate.RevertSHA}});
  if (fate.Local || merge_sha.empty()) return NotApplicable("no bare clone or merge commit to search");
  if (fate.Age < kOutcomeWindow || !fate.RevertSearched) return std::nullopt;
  return Pass({{"merge_sha", merge_sha}});
}

struct PendingRow {
  PendingOutcome Run;

  static void Columns(auto& self, auto&& read) {
    auto& run = self.Run;
    // Has to keep the order of the columns in the SELECT of PendingPROutcomes.
    read(run.MetricID, run.FinishedAt, run.PRURL, run.RepoName, run.Branch, run.Repo.GiteaURL,
         run.Repo.GiteaOwner, run.Repo.GiteaRepo, run.Repo.GiteaToken, run.Repo.Provider, run.Repo.CloneURL);
  }
};

Result<PRFate> AskFate(const Context& ctx, const gitops::PRSource& source, const TokenResolver& resolve,
                       const PendingOutcome& run, Time now) {
  PRFate fate{.HasPR = !run.PRURL.empty(),
              .Local = gitops::IsLocalProvider(run.Repo.Provider),
              .Age = now - run.FinishedAt};
  // Nothing to ask without a pull request; DecidePROutcome settles this case by HasPR alone.
  if (!fate.HasPR) return fate;

  gitops::PRRequest request = run.Repo;
  // Without a resolver the stored token is used as it is.
  if (resolve) request.GiteaToken = resolve(ctx, request.GiteaToken);
  const gitops::PRState& state = fate.State.emplace(TRY(source.PRStatus(ctx, request, run.PRURL)));
  // Only a hosted merge with a known commit can be searched for a revert.
  if (state.State != gitops::kPRMerged || state.MergeSHA.empty() || fate.Local) return fate;

  // A search that fails only postpones the verdict.
  const gitops::HostedRepo repo{run.RepoName, request.CloneURL, request.GiteaToken, request.Provider};
  const Result<std::string> revert = source.FindRevert(ctx, repo, run.Branch, state.MergeSHA, state.MergedAt);
  // Tells a search that found nothing from one that failed, as RevertSHA is empty in both cases.
  fate.RevertSearched = revert.has_value();
  fate.RevertSHA = revert.value_or("");
  return fate;
}

// Whether there was anything to record.
Result<bool> Settle(const Context& ctx, const Store& store, int64_t metric_id, const Result<PRFate>& fate) {
  // Not a failure: a provider that cannot be asked writes nothing and adds no error to the report.
  if (fate.Is(gitops::kErrPRQueryUnsupported)) return false;
  const std::vector<Eval> verdicts = DecidePROutcome(TRY(fate));
  TRY(store.UpsertEvals(ctx, metric_id, verdicts));
  return !verdicts.empty();
}

}  // namespace

std::vector<Eval> DecidePROutcome(const PRFate& fate) {
  if (!fate.HasPR) {
    const Eval none = NotApplicable("no pull request (local, commit or patch flow)");
    return PRVerdicts(none, none, none);
  }
  if (!fate.State) return {};

  const gitops::PRState& pr = *fate.State;
  json::Object detail{{"state", pr.State}};
  // A younger open request falls through to the empty result at the end and is asked about again.
  if (pr.State == gitops::kPROpen && fate.Age >= kOutcomeWindow) {
    detail.Set("reason", "still open after 14 days");
    // Includes the third verdict, which ends the watch; a merge after this is not picked up.
    return PRVerdicts(Fail(detail), Undecided(detail), Undecided(detail));
  }
  if (pr.State == gitops::kPRClosed) {
    if (pr.ClosedAt) detail.Set("closed_at", FormatRFC3339(*pr.ClosedAt));
    return PRVerdicts(Fail(detail), Fail(detail), Undecided(detail));
  }
  if (pr.State == gitops::kPRMerged) {
    detail.Set("merge_sha", pr.MergeSHA);
    if (pr.MergedAt) detail.Set("merged_at", FormatRFC3339(*pr.MergedAt));
    // The second verdict passes because the request was not closed unmerged. The third may still
    // be missing, and then the first two are stored again at the next poll.
    return PRVerdicts(Pass(detail), Pass(detail), DecideReverted(fate, pr.MergeSHA));
  }
  return {};
}

Result<std::vector<PendingOutcome>> Store::PendingPROutcomes(const Context& ctx, int64_t limit) const {
  // Takes the oldest first, so that the limit holds back the runs with the most time left. The
  // left join keeps runs whose task has no repository, with empty strings for its columns.
  constexpr std::string_view kPending = R"(
      SELECT m.id, m.finished_at, COALESCE(r.pr_url, ''), COALESCE(p.name, ''),
             COALESCE(p.default_branch, 'main'), COALESCE(p.gitea_url, ''), COALESCE(p.gitea_owner, ''),
             COALESCE(p.gitea_repo, ''), COALESCE(p.gitea_token, ''), COALESCE(p.provider, ''),
             COALESCE(p.clone_url, '')
      FROM run_metrics m
      JOIN task_runs r ON r.id = m.run_id
      JOIN tasks t ON t.id = m.task_id
      LEFT JOIN repos p ON p.id = t.repo_id
      WHERE m.role = 'author' AND m.is_final AND m.outcome = 'success' AND t.task_type = 'coding'
        AND m.finished_at > NOW() - $1
        AND NOT EXISTS (SELECT 1 FROM run_evals e
                        WHERE e.metric_id = m.id AND e.eval_key = 'downstream.pr_reverted')
      ORDER BY m.finished_at, m.id
      LIMIT $2)";
  std::vector<PendingOutcome> pending =
      Transform(TRY(Pool->Query<PendingRow>(ctx, kPending, kPendingWindow, limit)), &PendingRow::Run);
  // The row reads the branch once, into Branch; the request needs it as well.
  for (PendingOutcome& run : pending) run.Repo.DefaultBranch = run.Branch;
  return pending;
}

PollReport Store::PollOutcomes(const Context& ctx, const gitops::PRSource& source,
                               const TokenResolver& resolve, Time now) const {
  const Result<std::vector<PendingOutcome>> pending = PendingPROutcomes(ctx, kPollLimit);
  if (!pending) return {.Err = pending.error()};

  PollReport report;
  std::vector<Error> failures;
  for (const PendingOutcome& run : *pending) {
    // Cancelling ends the loop, but not the step after it.
    if (ctx.Done()) break;
    const Result<bool> settled = Settle(ctx, *this, run.MetricID, AskFate(ctx, source, resolve, run, now));
    // One failed run does not hold up the others; its error is kept for the report.
    if (!settled) failures.push_back(settled.error());
    // Counts runs for which verdicts were stored, even if the one on reverts is still to come, so
    // a run can count in several polls.
    if (settled.value_or(false)) ++report.Settled;
  }
  if (const Result<int64_t> passed = PassUnreworked(ctx, *Pool, now); !passed) {
    failures.push_back(passed.error());
  }
  if (!failures.empty()) report.Err = Error(Join(Transform(failures, &Error::Message), "\n"), failures);
  return report;
}

}  // namespace qv::modelevals
