/*
 * Carries out a review of an attempt's work on behalf of the review seam. Review builds the gate's
 * arguments, binds callbacks to this object and hands over control; the gate then calls back to
 * run reviewers and the fixer, commit, check, and store events. Agent turns from both roles pass
 * through Call, which charges them to the run's spending. Reviewer calls gather in the metrics
 * until an event names their round. Once the gate returns, the verdict is recorded, stamped on the
 * commit, announced if it is not clean, and kept for later queries.
 */
#include "runner/coding/review_loop.h"

#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backends/vendors/models.h"
#include "base/collections.h"
#include "base/text.h"
#include "base/time.h"
#include "gitops/names.h"
#include "gitops/ops.h"
#include "platform/catalog/models.h"
#include "platform/strutil/html_text.h"
#include "runner/coding/invocation.h"
#include "runner/core/outage.h"
#include "runner/core/paths.h"
#include "runner/core/status.h"
#include "runner/invoke/run_agent.h"
#include "runner/post/review_target.h"
#include "runner/rotation/gates.h"
#include "vault/safe_text.h"

namespace qv::runner::coding {
namespace {

constexpr size_t kMaxAnswerInLog = 4000;
constexpr size_t kMaxTrailerError = 300;

// An empty vendor means the author's, and an empty model means the author's model if the vendor is
// the same, or else the vendor's default. So for author {anthropic, a}, vendor "google" alone
// gives Google's default model, while model "b" alone is resolved for anthropic.
ReviewModel Choose(std::string_view vendor, std::string_view model, const ReviewModel& author) {
  const std::string chosen = Or(vendor, author.Vendor);
  if (!model.empty()) return {chosen, vendors::ResolveModel(chosen, model)};
  if (chosen == author.Vendor) return author;
  return {chosen, catalog::DefaultModel(chosen)};
}

vendors::AgentResult Skipped(std::string why) { return {.ExitCode = -1, .Error = std::move(why)}; }

}  // namespace

Reviewers ChooseReviewers(const TaskRow& task, const ReviewModel& author) {
  Reviewers reviewers{.First = Choose(task.ReviewVendor, task.ReviewModel, author),
                      .Fallback = Choose(task.BackupVendor, task.BackupModel, author)};
  // A fallback equal to the first choice would only repeat it. A task that names neither reviewer
  // gets the author for both, and so ends up with no fallback.
  if (reviewers.Fallback == reviewers.First) reviewers.Fallback.reset();
  return reviewers;
}

bool ReviewLoop::Runs() const {
  return run_.Seam.Review && run_.Task.TaskType == "coding" && run_.Task.ReviewLoop;
}

Objection ReviewLoop::Review(const Attempt& attempt) {
  if (!Runs()) return std::nullopt;
  if (run_.VerifierOff()) run_.SetStatus(kStatusVerifying);
  if (const Objection stopped = checks_.CheckStopped(attempt)) return stopped;

  // Spending adds up over the whole run, so the review's own share is the difference from these
  // two readings.
  const Decimal cost_before = spending_.Cost();
  const int64_t wall_before = spending_.WallMS();
  ReviewGateArgs args = Args(attempt.RunID);
  BindCallbacks(args);
  ReviewGateResult verdict = run_.Seam.Review->RunReviewGate(run_.Ctx, run_.Worker, args);
  // A stop during the gate leaves here, before the trailer, the notice and the verdict, so
  // verdict_ still holds the last review that ended.
  if (const Objection stopped = checks_.CheckStopped(attempt)) return stopped;

  RecordReviewerRounds(run_.Ctx, run_.Worker, metrics_, verdict.Rounds, agent_.Billing);
  run_.Log.Print("\n[review] {} — review cost ${}, {:.0f}s\n", verdict.Summary(),
                 (spending_.Cost() - cost_before).Fixed(4), SecondsOf(spending_.WallMS() - wall_before));
  StampTrailer(verdict.Trailer());
  if (verdict.Outcome != kReviewClean) HandOff(verdict);
  // The move comes last because the steps above still read the verdict. A hold is not an
  // objection: the caller learns of it from Holds.
  verdict_ = std::move(verdict);
  return std::nullopt;
}

ReviewGateArgs ReviewLoop::Args(int64_t run_id) const {
  const TaskRow& task = run_.Task;
  // The author is the task's own vendor and model, so a rotation during the run does not change
  // who reviews.
  const Reviewers reviewers = ChooseReviewers(task, {run_.Vendor(), run_.Model()});
  PostActionSource target = checkout_.Source();
  target.InPlace = true;
  return {.TaskID = task.ID,
          .RunID = run_id,
          .TaskKey = task.TaskKey,
          .Title = task.Title,
          .Description = strutil::HTMLToText(task.Description),
          .RepoName = run_.Repo.Name,
          .WorktreePath = checkout_.Path(),
          .GitFlow = task.GitFlow,
          .IsLocal = run_.IsLocal(),
          .BaseRev = checkout_.BaseRev(),
          .MaxRounds = task.ReviewMaxRounds,
          .Reviewer = reviewers.First,
          .Fallback = reviewers.Fallback,
          .TargetBlock = ReviewTargetBlock(task.TaskKey, target),
          .Dir = ReviewFolder(task.TaskKey),
          .Log = run_.Log};
}

void ReviewLoop::BindCallbacks(ReviewGateArgs& args) {
  // Copied out so that the callbacks hold the ID by value and not a reference to args. They do
  // hold this object, so it must outlive their use.
  const int64_t run_id = args.RunID;
  args.Emit = std::bind_front(&ReviewLoop::Emit, this, run_id);
  args.RunReviewer = std::bind_front(&ReviewLoop::RunReviewer, this, run_id);
  args.ResumeAgent = std::bind_front(&ReviewLoop::RunFixer, this, run_id);
  args.CommitIfFlowCommits = [this](int64_t round) { return checkout_.CommitReviewFixes(round); };
  args.Verify = [this, run_id] {
    // With the verifier off, the gate is told that the check passed and nothing is run.
    return run_.VerifierOff() ? CheckOutcome{.Passed = true} : checks_.RunQualityCheck(run_id);
  };
  args.BudgetStop = [this] {
    const BudgetCheck budget = spending_.CheckBudget();
    // An empty reason tells the gate that the budget has not been exceeded.
    return budget.State == BudgetState::kExceeded ? budget.Reason : "";
  };
  args.CommitLog = [this] {
    return run_.Commits() ? run_.Worker.Git.CommitMessages(run_.Ctx, checkout_.Path(), checkout_.BaseRev())
                          : "";
  };
  args.ChangedFiles = [this] {
    return run_.Worker.Git.ChangedFiles(run_.Ctx, checkout_.Path(), checkout_.BaseRev());
  };
  args.RuleFiles = [this] { return RuleFiles(); };
}

void ReviewLoop::Emit(int64_t run_id, std::string_view type, const json::Object& payload) {
  // The review route tells the loop's state from these events, so they wait out an outage as the run's
  // ending does.
  const Status stored = OutlastOutage(run_.Ctx, run_.Worker.Log, run_.Task.ID, [&](const Context& once) {
    return EmitRunChecked(once, run_.Worker, run_.Task.ID, run_id, type, payload);
  });
  // A failed write is only logged: the review goes on, and the reviewer calls below are still
  // flushed.
  if (!stored) run_.Worker.Log.Debug("task_event emit failed", {{"type", type}, {"err", stored.error()}});
  // RunReviewer notes its calls without a round number, and this event supplies it. The two event
  // types carry it under different keys, "round" and "rounds"; a missing number counts as 0.
  if (type == "review_round") FlushReviewerCalls(metrics_, payload["round"].AsInt().value_or(0));
  if (type == "review_clean") FlushReviewerCalls(metrics_, payload["rounds"].AsInt().value_or(0));
}

vendors::AgentResult ReviewLoop::RunReviewer(int64_t run_id, const ReviewModel& model,
                                             const ReviewTurn& turn) {
  const RunStep step{model.Vendor, model.Model, agent_.Billing};
  // Both gates come before the call, so a skipped reviewer starts no agent, costs nothing and
  // leaves no entry in the metrics.
  if (!VendorEnabled(run_.Ctx, run_.Worker, run_.Task, run_.Log, model.Vendor, "reviewer")) {
    return Skipped("reviewer skipped: its vendor is not active");
  }
  if (!VendorBillable(run_.Ctx, run_.Worker, run_.Task, run_.Log, step)) {
    return Skipped(
        "reviewer skipped: its vendor has no API key configured, and this run may not use a subscription "
        "login");
  }
  const Time start = run_.Ctx.Now();
  vendors::AgentResult result = Call("reviewer", ReviewerInvocation(run_, checkout_, step, run_id), turn);
  NoteReviewerCall(run_.Ctx, metrics_, model, result, start);
  return result;
}

vendors::AgentResult ReviewLoop::RunFixer(int64_t run_id, const ReviewTurn& turn) {
  vendors::AgentResult result =
      Call("review fixer", AuthorInvocation(run_, checkout_, briefing_, agent_, run_id), turn);
  // The fixer works in the author's session and may move it to a new ID. A skipped call has no ID,
  // and copying that would lose the session.
  if (!result.SessionID.empty()) agent_.SessionID = result.SessionID;
  return result;
}

vendors::AgentResult ReviewLoop::Call(std::string_view role, AgentInvocation invocation,
                                      const ReviewTurn& turn) {
  if (run_.Stopped()) return Skipped(run_.Ctx.Cause().Message());
  invocation.Prompt = turn.Prompt;
  invocation.Env = turn.Env;
  AppendAll(invocation.AddDirs, turn.AddDirs);
  // Taken now, because the invocation is moved into RunAgent before the log line needs its vendor
  // and model.
  const ReviewModel model{invocation.Backend->Vendor(), invocation.Model};
  briefing_.ExtendLocks(run_);

  const Instant start = run_.Ctx.Steady();
  vendors::AgentResult result = RunAgent(run_.Ctx, run_.Worker, std::move(invocation));
  const int64_t duration_ms = Millis(run_.Ctx.Since(start));
  const Spending::Charge charge = spending_.AddAgentRun(result, duration_ms);
  run_.Log.Print(
      "\n[review] {} {} — exit={} turns={} duration={:.0f}s cost={}\n{}\n", role, model.Label(),
      result.ExitCode, result.NumTurns, SecondsOf(duration_ms), charge.Text,
      Trim(vault::Excerpt(result.Result.empty() ? result.RawOutput : result.Result, kMaxAnswerInLog)));
  return result;
}

// From the base revision, so that the work under review cannot write its own rules.
StringMap<std::string> ReviewLoop::RuleFiles() const {
  // Without a base revision, HEAD may already contain the run's own commits, so no rules are read.
  // The untracked flow makes no commits, so there HEAD can stand in for the base.
  if (checkout_.BaseRev().empty() && run_.Commits()) return {};
  const std::string folders[] = {".qvk/review-rules", ".diffray/rules"};
  return run_.Worker.Git.FilesAt(run_.Ctx, checkout_.Path(), Or(checkout_.BaseRev(), "HEAD"), folders);
}

void ReviewLoop::StampTrailer(std::string_view trailer) const {
  // A hosted repository's direct commit gets the trailer when it is delivered.
  if (!run_.Commits() || (!run_.IsLocal() && run_.FlowIs(gitops::kFlowCommit))) return;
  const gitops::Ops& git = run_.Worker.Git;
  const std::string head = git.HeadRevision(run_.Ctx, checkout_.Path());
  // HEAD still at the base means the run has committed nothing, and the trailer would land on a
  // commit that is not its own.
  if (head.empty() || head == checkout_.BaseRev()) return;
  const auto identity = run_.IsLocal() ? gitops::Identity::kCheckout : gitops::Identity::kAgent;
  if (const Status stamped = git.AppendCommitTrailer(run_.Ctx, checkout_.Path(), trailer, identity);
      !stamped) {
    run_.Log.Print("\n[review] could not add the commit trailer: {}\n",
                   vault::Excerpt(stamped.error().Message(), kMaxTrailerError));
  }
}

void ReviewLoop::HandOff(const ReviewGateResult& verdict) const {
  notify::ReviewHandoff notice{.TaskKey = run_.Task.TaskKey,
                               .RepoName = run_.Repo.Name,
                               .Reason = verdict.Reason,
                               .Rounds = verdict.Rounds,
                               .Held = verdict.Outcome == kReviewHold};
  for (const ReviewFinding& finding : verdict.Open) {
    if (finding.Severity != kSeverityBlocking) continue;
    notice.Open.push_back(fmt::format("{}:{} {}", finding.Path, finding.Line, finding.Title));
  }
  run_.Worker.Notify.ReviewHandoff(run_.Ctx, std::move(notice));
}

}  // namespace qv::runner::coding
