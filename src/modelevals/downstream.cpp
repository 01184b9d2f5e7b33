#include "modelevals/downstream.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "gitops/provider.h"
#include "modelevals/rules.h"
#include "modelevals/store.h"

namespace qv::modelevals {
namespace {

using Days = std::chrono::days;

// How long a pull request is watched, and a day more for the poll that gives the last verdict.
constexpr Duration kOutcomeWindow = Days(14);
constexpr Duration kPendingWindow = kOutcomeWindow + Days(1);
constexpr Duration kReworkWindow = Days(7);
// How long after that window a run can still be passed.
constexpr Duration kReworkCatchUp = Days(30);
constexpr int64_t kPollLimit = 200;

Eval Downstream(std::string_view key, Eval eval) {
  eval.Source = "downstream";
  return WithKey(key, std::move(eval));
}

std::vector<Eval> PRVerdicts(Eval merged, Eval closed_unmerged, std::optional<Eval> reverted) {
  std::vector<Eval> evals{Downstream("downstream.pr_merged", std::move(merged)),
                          Downstream("downstream.pr_closed_unmerged", std::move(closed_unmerged))};
  if (reverted) evals.push_back(Downstream("downstream.pr_reverted", std::move(*reverted)));
  return evals;
}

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
    read(run.MetricID, run.FinishedAt, run.PRURL, run.RepoName, run.Branch, run.Repo.GiteaURL,
         run.Repo.GiteaOwner, run.Repo.GiteaRepo, run.Repo.GiteaToken, run.Repo.Provider, run.Repo.CloneURL);
  }
};

Result<PRFate> AskFate(const Context& ctx, const gitops::PRSource& source, const TokenResolver& resolve,
                       const PendingOutcome& run, Time now) {
  PRFate fate{.HasPR = !run.PRURL.empty(),
              .Local = gitops::IsLocalProvider(run.Repo.Provider),
              .Age = now - run.FinishedAt};
  if (!fate.HasPR) return fate;

  gitops::PRRequest request = run.Repo;
  if (resolve) request.GiteaToken = resolve(ctx, request.GiteaToken);
  const gitops::PRState& state = fate.State.emplace(TRY(source.PRStatus(ctx, request, run.PRURL)));
  if (state.State != gitops::kPRMerged || state.MergeSHA.empty() || fate.Local) return fate;

  // A search that fails only postpones the verdict.
  const gitops::HostedRepo repo{run.RepoName, request.CloneURL, request.GiteaToken, request.Provider};
  const Result<std::string> revert = source.FindRevert(ctx, repo, run.Branch, state.MergeSHA, state.MergedAt);
  fate.RevertSearched = revert.has_value();
  fate.RevertSHA = revert.value_or("");
  return fate;
}

// Whether there was anything to record.
Result<bool> Settle(const Context& ctx, const Store& store, int64_t metric_id, const Result<PRFate>& fate) {
  if (fate.Is(gitops::kErrPRQueryUnsupported)) return false;
  const std::vector<Eval> verdicts = DecidePROutcome(TRY(fate));
  TRY(store.UpsertEvals(ctx, metric_id, verdicts));
  return !verdicts.empty();
}

Result<int64_t> PassUnreworked(const Context& ctx, db::Execer& db, Time now) {
  constexpr std::string_view kPass = R"(
      INSERT INTO run_evals (metric_id, eval_key, eval_version, verdict, source, detail)
      SELECT m.id, 'downstream.rework', 1, 'pass', 'downstream', '{"reason": "no rework within 7 days"}'
      FROM run_metrics m
      WHERE m.role = 'author' AND m.is_final AND m.outcome = 'success'
        AND m.finished_at < $1 AND m.finished_at > $2
        AND NOT EXISTS (SELECT 1 FROM run_evals e WHERE e.metric_id = m.id AND e.eval_key = 'downstream.rework')
      ON CONFLICT (metric_id, eval_key, eval_version) DO NOTHING)";
  return db.Exec(ctx, kPass, now - kReworkWindow, now - kReworkWindow - kReworkCatchUp);
}

struct FiledTask {
  std::string Key;
  std::string Title;
  std::string Description;
  std::string CreatedBy;
  Time CreatedAt{};

  // The system's own follow-ups name the task that they follow as a matter of course.
  bool IsFollowUp() const {
    return IsOneOf(Cut(CreatedBy, ":").Before, {"post_action", "workflow", "review"});
  }
};

}  // namespace

std::vector<Eval> DecidePROutcome(const PRFate& fate) {
  if (!fate.HasPR) {
    const Eval none = NotApplicable("no pull request (local, commit or patch flow)");
    return PRVerdicts(none, none, none);
  }
  if (!fate.State) return {};

  const gitops::PRState& pr = *fate.State;
  json::Object detail{{"state", pr.State}};
  if (pr.State == gitops::kPROpen && fate.Age >= kOutcomeWindow) {
    detail.Set("reason", "still open after 14 days");
    return PRVerdicts(Fail(detail), Undecided(detail), Undecided(detail));
  }
  if (pr.State == gitops::kPRClosed) {
    if (pr.ClosedAt) detail.Set("closed_at", FormatRFC3339(*pr.ClosedAt));
    return PRVerdicts(Fail(detail), Fail(detail), Undecided(detail));
  }
  if (pr.State == gitops::kPRMerged) {
    detail.Set("merge_sha", pr.MergeSHA);
    if (pr.MergedAt) detail.Set("merged_at", FormatRFC3339(*pr.MergedAt));
    return PRVerdicts(Pass(detail), Pass(detail), DecideReverted(fate, pr.MergeSHA));
  }
  return {};
}

std::vector<std::string> MentionedTaskKeys(std::string_view own_key, std::string_view text) {
  static const Regex kTaskKeyPattern(R"(\b[A-Z][A-Z0-9]*(?:-[A-Z0-9]+)+\b)");
  std::vector<std::string> keys;
  for (const RegexMatch& match : kTaskKeyPattern.FindAll(text)) {
    if (match[0] != own_key && std::ranges::any_of(match[0], ascii::IsDigit)) keys.push_back(match.Str());
  }
  return Unique(std::move(keys));
}

Result<std::vector<PendingOutcome>> Store::PendingPROutcomes(const Context& ctx, int64_t limit) const {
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
    if (ctx.Done()) break;
    const Result<bool> settled = Settle(ctx, *this, run.MetricID, AskFate(ctx, source, resolve, run, now));
    if (!settled) failures.push_back(settled.error());
    if (settled.value_or(false)) ++report.Settled;
  }
  if (const Result<int64_t> passed = PassUnreworked(ctx, *Pool, now); !passed)
    failures.push_back(passed.error());
  if (!failures.empty()) report.Err = Error(Join(Transform(failures, &Error::Message), "\n"), failures);
  return report;
}

Result<int64_t> Store::MarkRework(const Context& ctx, int64_t task_id) const {
  if (Pool == nullptr || task_id == 0) return 0;
  constexpr std::string_view kTask = R"(
      SELECT task_key, title, COALESCE(description, ''), COALESCE(created_by, ''), created_at
      FROM tasks WHERE id = $1)";
  constexpr std::string_view kRecentSuccesses = R"(
      SELECT m.id, t.task_key
      FROM run_metrics m JOIN tasks t ON t.id = m.task_id
      WHERE m.role = 'author' AND m.is_final AND m.outcome = 'success'
        AND t.task_key = ANY($1) AND t.id <> $2 AND m.finished_at BETWEEN $3 AND $4)";

  const FiledTask task = TRY(Pool->QueryOne<FiledTask>(ctx, kTask, task_id));
  if (task.IsFollowUp()) return 0;
  const std::vector<std::string> keys = MentionedTaskKeys(task.Key, task.Title + '\n' + task.Description);
  if (keys.empty()) return 0;

  using Success = std::pair<int64_t, std::string>;
  const auto reworked = TRY(Pool->Query<Success>(ctx, kRecentSuccesses, keys, task_id,
                                                 task.CreatedAt - kReworkWindow, task.CreatedAt));
  for (const auto& [metric_id, key] : reworked) {
    const Eval verdict = Fail({{"by_task", task.Key}, {"reason", "a new task names " + key}});
    TRY(UpsertEvals(ctx, metric_id, std::array{Downstream("downstream.rework", verdict)}));
  }
  return std::ssize(reworked);
}

}  // namespace qv::modelevals
