/*
 * Runs the repository's own pre, build, test and lint commands as a task and ends that task by
 * their outcome. RunVerifyTask records the use of the skill, opens a run row and hands over to
 * Check. Whether the task was stopped is asked both before and after the commands, and a run that
 * was stopped gets no verdict. One rendered receipt serves the result file, the log and the row.
 */
#include "runner/light/verify_task.h"

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "base/text.h"
#include "base/time.h"
#include "runner/light/ending.h"
#include "runner/light/result_file.h"
#include "runner/light/run_row.h"
#include "skills/bundle/files.h"
#include "skills/kit/usage.h"
#include "vault/redactor.h"

namespace qv::runner::light {
namespace {

void RecordUse(const Task& task) {
  db::Pool& pool = task.Worker.Pool;
  // The task must have a called skill, since the pointer is not tested.
  const skills::Skill& skill = *task.Skill();
  // A failed query and a task without a skill_id both give ID 0, so the use is recorded either
  // way.
  const skills::SkillUse use{
      .Name = skill.Name,
      .ID = pool.QueryOne<int64_t>(task.Ctx, "SELECT COALESCE(skill_id, 0) FROM tasks WHERE id = $1",
                                   task.Row.ID)
                .value_or(0),
      .SHA256 = skills::Fingerprint(skill),
      .Source = std::string(skills::kRoleCalled)};
  task.Emit("skill_bound", {{"skill", skill.Name},
                            {"vendor", ""},
                            {"installed", false},
                            {"params", json::Array()},
                            {"missing", json::Array()},
                            {"source", skill.Source},
                            {"sha256", use.SHA256}});
  // No run row is open yet, hence run id 0, and no agent takes part, hence the empty vendor and
  // model.
  skills::RecordSkillUses(task.Ctx, &pool, task.Row.ID, 0, "", "", std::span(&use, 1));
}

// The commands are those of the repository's row, which a workplace has unless it could not be read.
Result<int64_t> BeginVerifyRun(const Task& task, const Workplace& place) {
  // Tested first, because an unread row also leaves the name empty and would otherwise be reported
  // as a task without a repository.
  if (task.Row.RepoID && place.RepoUnread) {
    return place.RepoUnread->Wrap("could not read the repository's verification commands");
  }
  if (place.RepoName().empty()) {
    return Error(
        "task-verify needs a repository: pick the repository whose build/test/lint commands should run");
  }
  // The row is opened last, so a task refused above leaves no row to close.
  return OpenRunRow(task).Wrap("could not record the run");
}

bool Check(const Task& task, const Workplace& place, int64_t run_id) {
  // Present here, because BeginVerifyRun refuses a workplace without a repository name.
  const RepoRow& repo = *place.Repo;
  task.Log.Print("\n[task-verify] running the repository's quality check in {}\n", place.Dir);
  const Instant started = task.Ctx.Steady();
  const verify::Outcome outcome = verify::RunQualityCheck(task.Ctx, place.Dir,
                                                          {.PreCmd = repo.PreCmd,
                                                           .BuildCmd = repo.BuildCmd,
                                                           .TestCmd = repo.TestCmd,
                                                           .LintCmd = repo.LintCmd,
                                                           .LogFile = task.Log,
                                                           .Log = task.Worker.Log});
  const std::string receipt = RenderVerifyReceipt(outcome);
  // Output is a view of receipt, which therefore has to live until the row is closed.
  const RunRecord record{.DurationMS = Millis(task.Ctx.Since(started)), .Output = receipt};
  // A stop during the commands closes the row with the receipt, but skips the event, the result
  // file and the ending of the task below.
  if (CloseIfStopped(task, run_id, record)) return false;

  EmitRun(task.Ctx, task.Worker, task.Row.ID, run_id, "quality_check",
          {{"profile", "fast"}, {"mode", "deterministic"}, {"receipt", outcome.Receipt}});
  ResultFile(task).Write(receipt);
  task.Log.Print("\nRESULT:\n{}\n", receipt);
  CloseRunRow(task, run_id, outcome.Passed(), record);
  if (outcome.Passed()) return EndAsSucceeded(task, {.DurationMs = record.DurationMS, .RepoName = repo.Name});
  EndAsFailed(task, {.RepoName = repo.Name, .ErrorContext = "quality check failed\n" + outcome.Failure});
  return false;
}

// A step "test" that ran `make test` with status "failed", exit code 2 and 1500 ms becomes "-
// **test** `make test` — failed, exit 2, 1500 ms". Steps with a blank command are left out, and
// when that leaves nothing the fallback sentence is used.
std::string RenderSteps(const verify::Receipt& receipt) {
  std::string text;
  for (const verify::StepReceipt& step : receipt.Steps) {
    if (IsBlank(step.Command)) continue;
    text += fmt::format("- **{}** `{}` — {}{}, {} ms\n", step.Name, step.Command, step.Status,
                        step.ExitCode ? fmt::format(", exit {}", *step.ExitCode) : "", step.DurationMS);
    // Indenting each line of the summary by two spaces keeps it inside the step's Markdown list
    // item.
    if (!step.Summary.empty()) text += fmt::format("  {}\n", ReplaceAll(Trim(step.Summary), "\n", "\n  "));
  }
  return Or(text,
            "No pre/build/test/lint command is set on this repository; only the change fingerprint was "
            "recorded.\n");
}

}  // namespace

bool RunVerifyTask(const Task& task, const Workplace& place) {
  RecordUse(task);
  // Set up before the first return, so a refused or stopped task has its uses finalized too.
  // Tokens and cost are 0, as no agent runs.
  const ScopeExit finalize(
      [&] { skills::FinalizeSkillUses(task.Ctx, &task.Worker.Pool, task.Row.ID, 0, 0); });

  const Result<int64_t> run_id = BeginVerifyRun(task, place);
  if (!run_id) {
    // Redacted once, ahead of the log, the event and the refusal, so that all three carry the same
    // text.
    const std::string reason = vault::Redact(run_id.error().Message()).Text;
    task.Log.Print("\n[task-verify] {}\n", reason);
    task.Emit("error", {{"error", reason}});
    Refuse(task, reason);
    return false;
  }
  UpdateTaskStatus(task.Ctx, task.Worker, task.Row.ID, kStatusVerifying);
  return !CloseIfStopped(task, *run_id) && Check(task, place, *run_id);
}

std::string RenderVerifyReceipt(const verify::Outcome& outcome) {
  const verify::Receipt& receipt = outcome.Receipt;
  std::string text = fmt::format("# Quality check: {}\n\n", ToUpper(receipt.Verdict));
  if (!receipt.Revision.empty()) text += fmt::format("Revision: `{}`\n\n", receipt.Revision);
  text += RenderSteps(receipt);
  // The section appears only for an outcome that did not pass and has a reason to show; the full
  // receipt as JSON follows in every case.
  if (!outcome.Passed() && !IsBlank(outcome.Failure)) {
    text += fmt::format("\n## Failure\n\n```\n{}\n```\n", Trim(outcome.Failure));
  }
  return text + fmt::format("\n<details><summary>Receipt</summary>\n\n```json\n{}\n```\n</details>\n",
                            json::EncodeIndented(receipt));
}

}  // namespace qv::runner::light
