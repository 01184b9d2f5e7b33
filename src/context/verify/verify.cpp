/*
 * Runs up to four shell commands in a worktree and turns what happens into a receipt and a failure
 * text. The state of the worktree is taken first, either from the caller or by a fresh snapshot,
 * and then the steps run in a fixed order until one reports a failure. Output passes through a
 * redactor before it reaches the transcript or the buffer that summaries are cut from. The step
 * runner sorts each end of a command into passed, failed, timed out, stopped or not run, and the
 * loop looks only at whether a failure text came with it.
 */
#include "context/verify/verify.h"

#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "base/time.h"
#include "context/verify/snapshot.h"
#include "platform/proc/proc.h"
#include "platform/proc/tail_buffer.h"
#include "vault/exposure.h"
#include "vault/line_redactor.h"
#include "vault/redactor.h"

namespace qv::verify {
namespace {

constexpr Duration kDefaultTimeout = 600s;
// Bounds what is held of a step's output, however much it prints. The character limits below are
// cut from the end of this.
constexpr size_t kKeptOutputBytes = 64 << 10;
constexpr size_t kSummaryChars = 500;
constexpr size_t kTimeoutOutputChars = 2000;
constexpr size_t kFailureChars = 3000;

struct Step {
  std::string_view Name;
  std::string_view Command;
};

// An absent failure lets the next step run. A skipped step has none, so a blank command does not
// stop the check.
struct StepOutcome {
  StepReceipt Receipt;
  std::optional<std::string> Failure;  // What a step that did not succeed has to say.
};

std::string Redacted(std::string_view text) { return vault::Redact(text).Text; }

StepReceipt ReceiptOf(const Step& step, std::string_view status, std::string summary = {}) {
  return {.Name = std::string(step.Name),
          .Command = std::string(Trim(Redacted(step.Command))),
          .Status = std::string(status),
          .Summary = std::move(summary)};
}

// Runs steps in a worktree, and reports on them to the transcript and the log.
class StepRunner {
 public:
  // The worktree and the options are kept as a view and a reference, so both must outlive the
  // runner.
  StepRunner(std::string_view worktree, const Options& options)
      : worktree_(worktree),
        options_(options),
        timeout_(options.Timeout > 0s ? options.Timeout : kDefaultTimeout) {}

  void Transcribe(std::string_view text) const {
    if (options_.LogFile) options_.LogFile(text);
  }

  // A blank command returns before anything is logged or transcribed, with a duration of 0.
  // Otherwise the time is put on the receipt here, whichever way the step ended.
  StepOutcome Run(const Context& ctx, const Step& step) const {
    if (IsBlank(step.Command)) return {ReceiptOf(step, kStepSkipped, "not configured")};
    const Instant start = ctx.Steady();
    const std::string shown = Trim(Redacted(step.Command));
    options_.Log.Info("Verify", {{"step", step.Name}, {"cmd", shown}});
    Transcribe(fmt::format("\n$ {}\n", shown));

    StepOutcome outcome = Execute(ctx, step);
    outcome.Receipt.DurationMS = Millis(ctx.Since(start));
    return outcome;
  }

 private:
  StepOutcome Execute(const Context& ctx, const Step& step) const {
    proc::TailBuffer output(kKeptOutputBytes);
    // Redaction sits in front of both sinks, so the kept tail needs no second pass when it becomes
    // a summary or a failure.
    vault::LineRedactor redactor([&](std::string_view text) {
      output.Write(text);
      Transcribe(text);
    });
    const CancelScope limited = ctx.WithTimeout(timeout_);
    proc::Env env = vault::ScrubbedEnv();
    if (options_.Mark) env.Set(options_.Mark->Name, options_.Mark->Value);
    // The shell gets the command as configured. The redacted form is for display only.
    const Result<int> exit_code = proc::RunShellStreamed(
        limited, step.Command, worktree_, env, [&](std::string_view line) { redactor.Write(line); });
    // Hands on a last line that had no newline. It must come before the buffer is read, or that
    // text would be missing from the failure.
    redactor.Flush();

    if (exit_code) return *exit_code == 0 ? Passed(step) : Failed(step, *exit_code, output.Bytes());
    // The step's limit is derived from the caller's context and ends with it, so the caller is
    // asked first. The other way round, a cancelled run would be reported as a timeout.
    if (ctx.Done()) return Stopped(step, Redacted(exit_code.error().Message()));
    if (limited.Done()) return TimedOut(step, output.Bytes());
    return NotRun(step, Redacted(exit_code.error().Message()));
  }

  StepOutcome Passed(const Step& step) const {
    options_.Log.Info("Verify PASSED", {{"step", step.Name}});
    Transcribe("[PASSED]\n");
    StepOutcome outcome{ReceiptOf(step, kStepPassed)};
    outcome.Receipt.ExitCode = 0;
    return outcome;
  }

  StepOutcome Failed(const Step& step, int exit_code, std::string_view output) const {
    options_.Log.Error("Verify FAILED", {{"step", step.Name}, {"exit", exit_code}});
    Transcribe(fmt::format("\n[FAILED exit={}]\n", exit_code));
    // The summary takes the last 500 characters, while the failure passes on all that was kept and
    // is cut to 3000 by the caller.
    StepOutcome outcome{ReceiptOf(step, kStepFailed, Tail(output, kSummaryChars)), std::string(output)};
    outcome.Receipt.ExitCode = exit_code;
    return outcome;
  }

  StepOutcome TimedOut(const Step& step, std::string_view output) const {
    // Whole seconds, rounded down: a limit of 1500 ms is reported as 1s.
    const int64_t seconds = timeout_ / 1s;
    options_.Log.Error("Verify TIMEOUT", {{"step", step.Name}, {"seconds", seconds}});
    Transcribe(fmt::format("\n[TIMEOUT after {}s]\n", seconds));
    return {ReceiptOf(step, kStepTimeout, fmt::format("timed out after {}s", seconds)),
            fmt::format("{} timed out after {}s\n{}", step.Name, seconds, Tail(output, kTimeoutOutputChars))};
  }

  // The run itself was ended, by a cancel, its time cap or a shutdown: the task's log says why once the run
  // is over, so the transcript only marks where the step stopped.
  StepOutcome Stopped(const Step& step, const std::string& reason) const {
    options_.Log.Info("Verify stopped", {{"step", step.Name}, {"err", reason}});
    Transcribe("\n[STOPPED before the step finished]\n");
    return {ReceiptOf(step, kStepError, reason), reason};
  }

  StepOutcome NotRun(const Step& step, const std::string& reason) const {
    options_.Log.Error("Verify exception", {{"step", step.Name}, {"err", reason}});
    Transcribe(fmt::format("\n[EXCEPTION: {}]\n", reason));
    return {ReceiptOf(step, kStepError, reason), reason};
  }

  std::string_view worktree_;
  const Options& options_;
  Duration timeout_;
};

}  // namespace

Outcome RunQualityCheck(const Context& ctx, std::string_view worktree, const Options& options) {
  const std::optional<EarlySnapshot>& ahead = options.SnapshotAhead;
  // With a snapshot read ahead, the duration reaches back to the start of that read and so
  // includes it.
  const Instant start = ahead ? ahead->Began : ctx.Steady();
  Receipt receipt{.StartedAt = ahead ? ahead->StartedAt : ctx.Now()};
  Snapshot snapshot = ahead ? ahead->Read : TakeSnapshot(ctx, worktree, options.BaseRevision);
  receipt.Revision = std::move(snapshot.Revision);
  receipt.DiffFingerprint = std::move(snapshot.Fingerprint);
  // File names can contain a secret too, so they are redacted like output.
  receipt.ChangedFiles = Transform(snapshot.ChangedFiles, Redacted);

  const StepRunner runner(worktree, options);
  runner.Transcribe(fmt::format("\n{0}\nQUALITY CHECK\n{0}\n", Repeat("─", 60)));
  const Step steps[] = {{"pre", options.PreCmd},
                        {"build", options.BuildCmd},
                        {"test", options.TestCmd},
                        {"lint", options.LintCmd}};
  // Doubles as the flag that stops the steps. It gets a "[step] failed" prefix, so it is non-empty
  // even when the step printed nothing.
  std::string failure;
  for (const Step& step : steps) {
    StepOutcome outcome = failure.empty()
                              ? runner.Run(ctx, step)
                              : StepOutcome{ReceiptOf(step, kStepSkipped, "not run after earlier failure")};
    // Steps that did not run get an entry too, so the position in the list identifies the step.
    receipt.Steps.push_back(std::move(outcome.Receipt));
    if (outcome.Failure) {
      failure = fmt::format("[{}] failed:\n{}", step.Name, Tail(*outcome.Failure, kFailureChars));
    }
  }

  if (failure.empty()) options.Log.Info("All verification steps passed");
  // A check whose commands are all blank passes.
  receipt.Verdict = failure.empty() ? kVerdictPass : kVerdictFail;
  receipt.DurationMS = Millis(ctx.Since(start));
  return {std::move(receipt), std::move(failure)};
}

}  // namespace qv::verify
