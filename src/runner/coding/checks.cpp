/*
 * Puts an agent's work through separate gates: a commit, the repository's own commands, a
 * preflight scan and a trial merge. A gate returns nothing to let the work pass; otherwise it has
 * closed the attempt's ledger row and says whether the attempt failed or the run stops. Before a
 * gate blames the work, it asks CheckStopped, so an interrupted step isn't recorded as the agent's
 * fault. The snapshot and the preflight can be read ahead on threads of their own, after the
 * commit they read; each reading carries its run ID, and a gate takes it only for the same
 * attempt.
 */
#include "runner/coding/checks.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "base/time.h"
#include "context/verify/snapshot.h"
#include "context/verify/verify.h"
#include "gitops/names.h"
#include "gitops/ops.h"
#include "runner/core/process_marks.h"
#include "runner/core/status.h"
#include "vault/safe_text.h"

namespace qv::runner::coding {
namespace {

constexpr size_t kMaxFeedback = 1500;
constexpr size_t kMaxVerifyLog = 5000;
constexpr size_t kMaxVerifyEvent = 2000;
constexpr size_t kMaxMergeError = 300;
constexpr size_t kMaxListedViolations = 8;
constexpr std::string_view kSecretLeakViolation = "secret_leak";

// Stands in when the preflight returns no findings. The summary needs its keys even so, because
// RunPreflight emits it as an event and prints files_changed from it.
Preflight PassingPreflight() {
  return {.OK = true,
          .Summary = {{"ok", true},
                      {"files_changed", 0},
                      {"violations_by_kind", json::Object()},
                      {"violations", json::Array()},
                      {"stats", json::Object()}}};
}

// Names at most the first eight violations, so ten give eight entries and no sign of the other
// two. The min is required: asking a span for more elements than it has is undefined behaviour.
std::string ViolationList(std::span<const PreflightViolation> violations) {
  const auto name = [](const PreflightViolation& violation) { return violation.Kind + ":" + violation.Path; };
  return Join(Transform(violations.first(std::min(violations.size(), kMaxListedViolations)), name), ", ");
}

notify::Violation ForNotice(const PreflightViolation& violation) {
  return {.Kind = violation.Kind, .Detail = violation.Detail, .Severity = violation.Severity};
}

// The merge goes from target into branch, so {0} is the target throughout, also in the command the
// agent is told to run. Only the file list is capped, which keeps the instructions after it whole.
std::string ConflictBlock(std::string_view target, std::string_view branch, std::string_view files) {
  return fmt::format(
      "## Branch does not merge cleanly\nMerging `{0}` into `{1}` conflicts in: {2}.\n\n"
      "Merge `{0}` into this branch (`git merge {0}`), resolve every conflict keeping both sides' intent, "
      "make the build and tests pass, and commit the merge.",
      target, branch, Cap(files, kMaxFeedback));
}

}  // namespace

// Closes the row itself, with the cause of the stop as its error, so a caller that gets an
// objection must return it at once and not fail the row again.
Objection Checks::CheckStopped(const Attempt& attempt) {
  if (!run_.Stopped()) return std::nullopt;
  ledger_.Fail(attempt.RunID, run_.Ctx.Cause().Message(), attempt.DurationMS);
  return AttemptOutcome::kStop;
}

Objection Checks::Commit(const Attempt& attempt) {
  const Status committed = checkout_.CommitWork();
  if (committed) return std::nullopt;
  // A stop can make the commit fail too; asking first keeps that from being handed to the agent as
  // something to mend.
  if (const Objection stopped = CheckStopped(attempt)) return stopped;

  const std::string& error = committed.error().Message();
  const std::string sentence =
      "the worker could not commit the changes: " + vault::Excerpt(error, kMaxFeedback);
  run_.Worker.Log.Error("Commit failed after agent success", {{"task", run_.Task.TaskKey}, {"err", error}});
  run_.Log.Print("\n[git] COMMIT FAILED — {}\n", sentence);
  // Feedback for the agent's next try. It asks to keep the work, since the changes are still
  // uncommitted at this point.
  agent_.ErrorContext =
      "## Previous Attempt Failed\n" + sentence +
      "\n\nMake the commit succeed (fix what a pre-commit hook reports) without discarding the work.";
  ledger_.Fail(attempt.RunID, vault::Excerpt("commit failed: " + error, Ledger::kMaxErrorLog),
               attempt.DurationMS);
  return AttemptOutcome::kFailed;
}

Objection Checks::Verify(const Attempt& attempt) {
  if (run_.VerifierOff()) {
    ReportSkippedVerification(attempt);
    return std::nullopt;
  }
  const CheckOutcome check = RunQualityCheck(attempt.RunID);
  // A check that was cut short says nothing about the work.
  if (const Objection stopped = CheckStopped(attempt)) return stopped;
  if (check.Passed) return std::nullopt;
  return FailVerification(attempt, check.Output);
}

// A task type that runs its own checks takes precedence as the reason; the flag is named only
// otherwise. The log and the event are written for backup attempts too, the line in the run's log
// is not.
void Checks::ReportSkippedVerification(const Attempt& attempt) const {
  const std::string why =
      run_.RunsOwnChecks() ? run_.Task.TaskType + " task runs its own checks" : "skip_verify flag set";
  run_.Worker.Log.Info("Skipping worker verifier", {{"why", why}});
  run_.Emit("verification_skipped", {{"reason", why}, {"verification", "skipped"}}, attempt.RunID);
  if (!attempt.IsBackup) run_.Log.Print("\n[Worker verification skipped — {}]\n", why);
}

// One command that isn't blank is enough: with only TestCmd set this is true, with all four blank
// it is false.
bool Checks::RunsCommands() const {
  const RepoRow& repo = run_.Repo;
  return !run_.VerifierOff() &&
         !std::ranges::all_of(std::array{repo.PreCmd, repo.BuildCmd, repo.TestCmd, repo.LintCmd},
                              [](const std::string& command) { return IsBlank(command); });
}

void Checks::StartSnapshot(const Attempt& attempt) {
  if (run_.VerifierOff()) return;
  // Braced initialisers are evaluated in order, so both times are taken before the thread starts
  // and cover the whole reading. Assigning over an earlier reading that is still under way blocks
  // until that one ends.
  snapshot_ahead_ = {attempt.RunID, run_.Ctx.Now(), run_.Ctx.Steady(), std::async(std::launch::async, [this] {
                       return verify::TakeSnapshot(run_.Ctx, checkout_.Path(), checkout_.CheckBase());
                     })};
}

// Gives up the reading at most once, as get() leaves the future invalid. A reading for another run
// ID is left where it is, and its future's destructor waits for the thread.
std::optional<verify::EarlySnapshot> Checks::SnapshotAhead::Take(int64_t run_id) {
  // An exception that left the reading is thrown again here.
  if (!Reading.valid() || RunID != run_id) return std::nullopt;
  return verify::EarlySnapshot{.Read = Reading.get(), .StartedAt = StartedAt, .Began = Began};
}

// Moving the member out leaves run ID 0 and no future behind, so a second check of the same
// attempt, after fixes perhaps, can't be given a snapshot of the older state.
CheckOutcome Checks::RunQualityCheck(int64_t run_id) {
  // Only the first check after the commit may use what was read ahead.
  SnapshotAhead ahead = std::exchange(snapshot_ahead_, {});
  run_.SetStatus(kStatusVerifying);
  // Returns the cause of the stop as the output, with no command run. A reading ahead is still
  // waited for here, when the local that holds it is destroyed.
  if (run_.Ctx.Done()) return {.Output = run_.Ctx.Cause().Message()};
  briefing_.ExtendLocks(run_);

  std::optional<verify::EarlySnapshot> snapshot = ahead.Take(run_id);
  // The check's time includes its snapshot, also one read ahead.
  const Instant start = snapshot ? snapshot->Began : run_.Ctx.Steady();
  verify::Outcome outcome = verify::RunQualityCheck(run_.Ctx, checkout_.Path(),
                                                    {.PreCmd = run_.Repo.PreCmd,
                                                     .BuildCmd = run_.Repo.BuildCmd,
                                                     .TestCmd = run_.Repo.TestCmd,
                                                     .LintCmd = run_.Repo.LintCmd,
                                                     .BaseRevision = checkout_.CheckBase(),
                                                     .LogFile = run_.Log,
                                                     .Log = run_.Worker.Log,
                                                     .Mark = TaskMark(run_.Worker.Pool, run_.Task.ID),
                                                     .SnapshotAhead = std::move(snapshot)});
  // With a snapshot begun at second 10, a check called at second 14 and finished at second 50 is
  // charged 40 seconds, not 36.
  spending_.AddWallTime(Millis(run_.Ctx.Since(start)));
  run_.Emit("quality_check", {{"profile", "fast"}, {"mode", "deterministic"}, {"receipt", outcome.Receipt}},
            run_id);
  NoteVerifyOutput(ledger_.Metrics(), run_id, outcome.Failure);
  // The order matters: Passed() is read first, and only then is the failure text moved out of the
  // outcome.
  return {outcome.Passed(), std::move(outcome.Failure)};
}

// Ends in a retry unless the diagnosis recognises the output and says that it escalates; output of
// no known class gives a null finding and so a plain failure. Backup attempts skip Report and the
// error event, but can still stop the run.
AttemptOutcome Checks::FailVerification(const Attempt& attempt, const std::string& output) {
  run_.Worker.Log.Error("Verification failed", {{"attempt", attempt.Number}});
  const Diagnosis::Finding* finding = diagnosis_.Classify(output);
  if (finding && !attempt.IsBackup) diagnosis_.Report(*finding, attempt.RunID, "verifier");
  ledger_.Fail(attempt.RunID, "Verification failed: " + vault::Excerpt(output, kMaxVerifyLog));
  // Takes back the verifying status that RunQualityCheck set.
  run_.SetStatus(kStatusRunning);
  if (!attempt.IsBackup) {
    run_.Emit("error", {{"error", vault::Excerpt(output, kMaxVerifyEvent)}, {"attempt", attempt.Number}},
              attempt.RunID);
  }
  if (!finding || !finding->Escalates()) return AttemptOutcome::kFailed;
  diagnosis_.LogEscalation("Escalating: verify error class repeated / hard", *finding);
  return AttemptOutcome::kStop;
}

// Shared by the reading ahead and the direct one, so both compare with the same base and
// allowlist. It may run on another thread, hence it changes no member.
std::optional<Preflight> Checks::ReadPreflight() const {
  return run_.Seam.Preflight->RunPreflight(run_.Ctx, run_.Worker, checkout_.Path(), checkout_.ScanBase(),
                                           briefing_.PreflightAllowlist, run_.IsLocal());
}

void Checks::StartPreflight(const Attempt& attempt) {
  preflight_ahead_ = {attempt.RunID, std::async(std::launch::async, [this] { return ReadPreflight(); })};
}

Objection Checks::RunPreflight(const Attempt& attempt) {
  // An exception that left a reading ahead is thrown again here.
  const bool ahead = preflight_ahead_.Findings.valid() && preflight_ahead_.RunID == attempt.RunID;
  // Takes the reading ahead if it belongs to this attempt, which uses it up; a repeated preflight
  // then reads the checkout anew. No findings count as a pass.
  const Preflight preflight =
      (ahead ? preflight_ahead_.Findings.get() : ReadPreflight()).value_or(PassingPreflight());
  // Must come before the verdict, or a reading left empty by a stop would be taken for a pass.
  if (const Objection stopped = CheckStopped(attempt)) return stopped;
  // Noted before the verdict, so ChangedFiles also answers for a preflight that failed.
  changed_files_ = preflight.FilesChanged;
  NoteMetricFacts(ledger_.Metrics(), attempt.RunID,
                  {.PreflightViolations = std::ssize(preflight.Violations)});
  if (!preflight.OK) return FailPreflight(attempt, preflight);

  run_.Emit("pr_preflight_pass", preflight.Summary, attempt.RunID);
  if (!attempt.IsBackup) {
    run_.Log.Print("\n[pr_preflight] PASS — {} files\n", preflight.Summary["files_changed"].Int());
  }
  return std::nullopt;
}

AttemptOutcome Checks::FailPreflight(const Attempt& attempt, const Preflight& preflight) {
  run_.Emit("pr_preflight_fail", preflight.Summary, attempt.RunID);
  const std::string violations = ViolationList(preflight.Violations);
  const std::string stored = vault::Excerpt(violations, Ledger::kMaxErrorLog);
  if (!attempt.IsBackup) run_.Log.Print("\n[pr_preflight] FAIL — {}\n", violations);

  // Without a hard failure the agent gets the hint and another try. A hard failure leaves no
  // feedback and ends the run.
  if (!preflight.HasHardFailure) {
    agent_.ErrorContext = preflight.Hint;
    ledger_.Fail(attempt.RunID, "pr_preflight scope creep" + (attempt.IsBackup ? "" : ": " + stored));
    run_.SetStatus(kStatusRunning);
    return AttemptOutcome::kFailed;
  }
  run_.Worker.Log.Error("PR preflight hard failure",
                        {{"task", run_.Task.TaskKey}, {"violations", violations}});
  // What holds a secret is not kept in a commit that a later push, clone or backup could carry.
  if (std::ranges::any_of(preflight.Violations, [](const PreflightViolation& violation) {
        return violation.Kind == kSecretLeakViolation;
      })) {
    // Only a secret leak withdraws the commits; other hard failures leave them in the repository.
    checkout_.Withdraw();
  }
  ledger_.Fail(attempt.RunID, "pr_preflight hard failure: " + stored);
  if (!attempt.IsBackup) {
    // Lets the code that ends the run see, through OperatorNotified, that this failure has been
    // announced. A backup attempt sends no notice and leaves the flag alone.
    operator_notified_ = true;
    run_.Worker.Notify.PreflightBlocked(
        run_.Ctx, {.TaskKey = run_.Task.TaskKey, .Violations = Transform(preflight.Violations, ForNotice)});
  }
  return AttemptOutcome::kStop;
}

// Objects only to proven conflicts. A merge that could not be tried is logged and let through,
// since that says nothing about the work.
Objection Checks::CheckMerge(const Attempt& attempt) {
  if (!checkout_.ShipPolicy().MergeCheck || !run_.Commits() || run_.FlowIs(gitops::kFlowCommit)) {
    return std::nullopt;
  }
  const std::string target = checkout_.TargetBranch();
  const std::string& branch = checkout_.Branch();
  // Without a known target, or with the work already on it, there is nothing to merge.
  if (target.empty() || target == branch) return std::nullopt;

  // The target is fetched first unless the checkout is local.
  const Result<std::vector<std::string>> conflicts =
      run_.Worker.Git.MergeConflicts(run_.Ctx, checkout_.Path(), target, /*fetch=*/!run_.IsLocal());
  if (const Objection stopped = CheckStopped(attempt)) return stopped;
  if (!conflicts) {
    run_.Log.Print("\n[git] could not check that {} merges into {}: {}\n", branch, target,
                   vault::Excerpt(conflicts.error().Message(), kMaxMergeError));
    return std::nullopt;
  }
  if (conflicts->empty()) {
    run_.Log.Print("\n[git] {} merges into {} without conflicts\n", branch, target);
    return std::nullopt;
  }
  const std::string files = Join(*conflicts, ", ");
  run_.Log.Print("\n[git] {} conflicts with {} in: {} — sending the agent back to merge\n", branch, target,
                 files);
  // The agent gets the full merge instructions, while the ledger row keeps just the target and the
  // files.
  agent_.ErrorContext = ConflictBlock(target, branch, files);
  ledger_.Fail(attempt.RunID,
               vault::Excerpt("branch conflicts with " + target + ": " + files, Ledger::kMaxErrorLog),
               attempt.DurationMS);
  return AttemptOutcome::kFailed;
}

}  // namespace qv::runner::coding
