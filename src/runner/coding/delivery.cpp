/*
 * Ships finished work as the task's git flow and the kind of repository ask: as a pull request, as
 * a commit on the default branch, or by leaving it where it is. A hold by the workflow policy or
 * the review ends the delivery early, as a success without an address. Around that, the default
 * branch can be fetched on another thread while the last checks run, the pull request's text is
 * written, and the branch's patches are exported. The export obeys the workflow's hold but does
 * not look at the review's.
 */
#include "runner/coding/delivery.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "gitops/azure.h"
#include "gitops/names.h"
#include "gitops/ops.h"
#include "gitops/run_boundary/held_remotes.h"
#include "runner/core/status.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::runner::coding {
namespace {

constexpr size_t kMaxChanges = 2000;
constexpr size_t kMaxPushError = 400;

// Fills what hosted and local pushes have in common; OpenPullRequest adds the remote's details.
// Key AB-7 and title Fix login give the title "[AB-7] Fix login".
gitops::PRRequest PullRequestOf(const Shipment& shipment) {
  const TaskRow& task = shipment.Run.Task;
  return {.WorktreePath = shipment.Checkout.Path(),
          .BranchName = shipment.Checkout.Branch(),
          .DefaultBranch = shipment.Checkout.TargetBranch(),
          .Title = fmt::format("[{}] {}", task.TaskKey, task.Title),
          .Body = shipment.PRBody,
          .GiteaToken = shipment.Run.Repo.GiteaToken,
          .WorkItemIDs = gitops::AzureWorkItemIDs({task.Title, task.Description})};
}

// Tells two failures apart: an error means that the push failed, an empty address that the branch
// is on the remote without a pull request. Both end as errors, so a success from here always has
// an address.
Result<std::string> OpenPullRequest(const Shipment& shipment) {
  const CodingRun& run = shipment.Run;
  gitops::PRRequest request = PullRequestOf(shipment);
  request.GiteaURL = run.Repo.GiteaURL;
  request.GiteaOwner = run.Repo.GiteaOwner;
  request.GiteaRepo = run.Repo.GiteaRepo;
  request.Provider = run.Repo.Provider;
  request.CloneURL = run.Repo.CloneURL;
  Result<std::string> address = run.Worker.Git.PushAndCreatePR(run.Ctx, request);
  if (!address) {
    return Errorf("push of {} failed — nothing reached the remote: {}", request.BranchName,
                  vault::Excerpt(address.error().Message(), kMaxPushError));
  }
  run.Log.Print("\n[git] pushed {} to {}\n", request.BranchName, gitops::RemoteOf(request.WorktreePath));
  if (address->empty()) {
    return Errorf("branch {} was pushed, but the pull request could not be created (see the worker log)",
                  request.BranchName);
  }
  return address;
}

Status CommitToDefaultBranch(const Shipment& shipment) {
  // A structured binding has to name every member of Shipment in declared order, so a member added
  // there must be added here, in ShipLocal and in Deliver.
  const auto& [run, checkout, review, body, aids] = shipment;
  const std::string message = review ? run.Task.Title + "\n\n" + review->Trailer() : run.Task.Title;
  if (run.Worker.Git.CommitToDefaultBranch(run.Ctx, checkout.Path(), checkout.Branch(),
                                           run.Repo.DefaultBranch, run.Task.TaskKey, message, aids)) {
    run.Log.Print("\n[git] delivered {} onto {} of {}\n", checkout.Branch(), run.Repo.DefaultBranch,
                  gitops::RemoteOf(checkout.Path()));
    return {};
  }
  return Errorf("direct commit to {} failed — nothing was pushed (see the worker log)",
                run.Repo.DefaultBranch);
}

// Only the branch flow gives an address. A flow that is none of the three named ones is treated as
// patch, which pushes nothing.
Result<std::string> ShipHosted(const Shipment& shipment) {
  const CodingRun& run = shipment.Run;
  if (run.FlowIs(gitops::kFlowBranch)) return OpenPullRequest(shipment);
  if (run.FlowIs(gitops::kFlowCommit)) {
    TRY(CommitToDefaultBranch(shipment));
  } else if (run.FlowIs(gitops::kFlowUntracked)) {
    run.Worker.Log.Info("git_flow=untracked: changes left uncommitted", {{"path", shipment.Checkout.Path()}});
  } else {
    run.Worker.Log.Info("git_flow=patch: skipping push", {{"task", run.Task.TaskKey}});
  }
  return std::string();
}

// The work is already where the operator has it, so a remote that refuses fails nothing. Only the end of the
// run does, since then the push was never properly tried.
Result<std::string> OfferLocalBranch(const Shipment& shipment) {
  const CodingRun& run = shipment.Run;
  const gitops::LocalDelivery delivery =
      run.Worker.Git.PushLocalBranchAndPR(run.Ctx, PullRequestOf(shipment));
  // A pull request that was opened counts even if the run has ended meanwhile, so the context is
  // checked only when there is no address.
  if (delivery.PRURL.empty()) TRY(run.Ctx.Check());
  run.Log.Print("\n[git] branch {} in {} — {}\n", delivery.Branch, shipment.Checkout.Path(),
                Or(delivery.Note, "pull request: " + delivery.PRURL));
  return delivery.PRURL;
}

Result<std::string> ShipLocal(const Shipment& shipment) {
  const auto& [run, checkout, review, body, aids] = shipment;
  const logging::Logger& log = run.Worker.Log;
  if (run.FlowIs(gitops::kFlowBranch)) return OfferLocalBranch(shipment);
  if (run.FlowIs(gitops::kFlowCommit)) {
    log.Info("git_flow=commit (local): committed in place",
             {{"task", run.Task.TaskKey}, {"branch", checkout.Branch()}});
    run.Log.Print("\n[git] committed directly on {} in {}\n", checkout.Branch(), checkout.Path());
  } else if (run.FlowIs(gitops::kFlowUntracked)) {
    log.Info("git_flow=untracked (local): changes left uncommitted", {{"path", checkout.Path()}});
  } else {
    log.Info("git_flow=patch (local): branch stays local", {{"task", run.Task.TaskKey}});
  }
  return std::string();
}

// PASSED is not measured here: it relies on the text being written for work that got through its
// checks. With the verifier on, a build command "make" and a blank test command give "Build:
// PASSED" and "Tests: Skipped". An empty lint command leaves its line out altogether.
std::string VerificationLines(const CodingRun& run, bool with_lint) {
  const auto status = [&](std::string_view command) {
    return run.VerifierOff() || IsBlank(command) ? "Skipped" : "PASSED";
  };
  std::string lines =
      fmt::format("- Build: {}\n- Tests: {}\n", status(run.Repo.BuildCmd), status(run.Repo.TestCmd));
  if (with_lint && !run.Repo.LintCmd.empty()) lines += fmt::format("- Lint: {}\n", status(run.Repo.LintCmd));
  return lines;
}

// Start uses this to spare a fetch that no delivery would use. Deliver tests the same two
// conditions one by one, since each has its own message, so the two places must stay in step.
bool Held(const TaskCheckout& checkout, const std::optional<ReviewGateResult>& review) {
  return checkout.ShipPolicy().Hold || (review && review->Outcome == kReviewHold);
}

}  // namespace

void DefaultBranchFetch::Start(const CodingRun& run, const TaskCheckout& checkout,
                               const std::optional<ReviewGateResult>& review) {
  if (run.IsLocal() || !run.FlowIs(gitops::kFlowCommit) || Held(checkout, review)) return;
  // The thread holds run and checkout by reference, so both must outlive this object, whose
  // futures wait for the thread on destruction.
  fetching_ = std::async(std::launch::async, [&run, &checkout]() -> std::optional<bool> {
    return run.Worker.Git.FetchDefaultBranch(run.Ctx, checkout.Path(), run.Repo.DefaultBranch);
  });
}

void DefaultBranchFetch::ReadAhead(const CodingRun& run, const TaskCheckout& checkout) {
  if (!fetching_.valid()) return;
  // From here on the new thread works on fetching_ and fetched_, so nothing else may touch them
  // until reading_ has been waited for. Its get uses up the fetch's future, which is not valid
  // afterwards.
  reading_ = std::async(std::launch::async, [this, &run, &checkout]() -> std::optional<gitops::LandingReads> {
    fetched_ = fetching_.get();
    // A fetch without an outcome and one that failed both end without reads.
    if (!fetched_.value_or(false)) return std::nullopt;
    return run.Worker.Git.ReadLanding(run.Ctx, checkout.Path(), checkout.Branch(), run.Repo.DefaultBranch);
  });
}

// Looks at reading_ first, because its thread may be using fetching_ at that moment; waiting for
// it also makes the thread's write to fetched_ visible here. A future gives its result once, so
// after a successful call another one finds neither valid and returns the stored fetched_.
std::optional<bool> DefaultBranchFetch::Outcome() {
  // An exception that left the fetch or the reads is thrown again here.
  if (reading_.valid()) {
    read_ = reading_.get();
  } else if (fetching_.valid()) {
    fetched_ = fetching_.get();
  }
  return fetched_;
}

Result<std::string> Deliver(const Shipment& shipment) {
  const auto& [run, checkout, review, body, aids] = shipment;
  if (checkout.ShipPolicy().Hold) {
    run.Log.Print(
        "\n[git] committed on {} — the workflow's Deliver step ships the branch once every coding step is "
        "done\n",
        checkout.Branch());
    return std::string();
  }
  if (review && review->Outcome == kReviewHold) {
    run.Log.Print(
        "\n[review] HOLD — a blocking finding is open on a direct-to-default-branch flow; nothing was "
        "pushed, the work stays in {} (Continue resumes it)\n",
        checkout.Path());
    return std::string();
  }
  return run.IsLocal() ? ShipLocal(shipment) : ShipHosted(shipment);
}

std::string PRBody(const CodingRun& run, const Attempt& attempt, std::span<const std::string> models,
                   const std::optional<ReviewGateResult>& review) {
  const std::string chain = Join(models, " → ");
  // A failover shows the chain of models and a bare count, as in "Attempts: 5"; an ordinary second
  // attempt with MaxRetries 3 shows "2/3".
  const std::string attempts = attempt.IsBackup
                                   ? fmt::format("- Failover: {}\n- Attempts: {}", chain, attempt.Number)
                                   : fmt::format("- Attempts: {}/{}", attempt.Number, run.Repo.MaxRetries);
  std::string body = fmt::format(
      "## {}: {}\n\n### Changes\n{}\n\n### Verification\n{}\n### Metrics\n{}\n- Agent turns: {}\n- Cost: "
      "${}\n"
      "- Duration: {}s\n\n---\n*Generated by autonomous agent{}*",
      run.Task.TaskKey, run.Task.Title, vault::Excerpt(attempt.Result.Result, kMaxChanges),
      VerificationLines(run, /*with_lint=*/!attempt.IsBackup), attempts, attempt.Result.NumTurns,
      attempt.Cost, attempt.DurationMS / 1000, attempt.IsBackup ? " (failover: " + chain + ")" : "");
  if (review && !review->Report.empty()) body += "\n\n" + vault::Redact(review->Report).Text;
  return body;
}

std::shared_ptr<const PatchReading> ReadPatchesAhead(const Context& ctx, const CodingRun& run,
                                                     const TaskCheckout& checkout) {
  // Local repositories are left to ExportPatches, which passes on their checkout path. Given null,
  // it has the patches generated in one go instead of written from a reading.
  if (run.IsLocal() || !run.Commits() || checkout.ShipPolicy().Hold) return nullptr;
  return run.Seam.Patches->ReadPatches(ctx, run.Worker, run.Task.TaskKey, run.Repo.Name, checkout.PatchBase(),
                                       checkout.Branch(), "");
}

void ExportPatches(const Context& ctx, const CodingRun& run, const TaskCheckout& checkout,
                   const Attempt& attempt, const PatchReading* ahead) {
  if (!run.Commits() || checkout.ShipPolicy().Hold) return;
  const std::optional<PatchSummary> patches =
      ahead ? run.Seam.Patches->WritePatches(ctx, run.Worker, *ahead)
            : run.Seam.Patches->GeneratePatches(ctx, run.Worker, run.Task.TaskKey, run.Repo.Name,
                                                checkout.PatchBase(), checkout.Branch(),
                                                run.IsLocal() ? checkout.Path() : "");
  // No summary means no event, whereas a generation that failed with a summary still gives one,
  // with ok false.
  if (!patches) return;

  json::Object payload{{"ok", patches->OK}, {"commits", patches->Commits}, {"files", patches->Files}};
  // A backup attempt's event carries just ok, commits and files, and its run log gets no line.
  if (!attempt.IsBackup) {
    payload.Merge({{"files_changed", patches->FilesChanged},
                   {"insertions", patches->Insertions},
                   {"deletions", patches->Deletions},
                   {"error", vault::Redact(patches->Error).Text}});
    if (patches->OK) {
      run.Log.Print("\n[patches] generated {} files ({} commits, +{}/-{})\n", patches->Files,
                    patches->Commits, patches->Insertions, patches->Deletions);
    } else {
      run.Log.Print("\n[patches] generation failed: {}\n", patches->Error);
    }
  }
  EmitRun(ctx, run.Worker, run.Task.ID, attempt.RunID, "patches_generated", std::move(payload));
}

}  // namespace qv::runner::coding
