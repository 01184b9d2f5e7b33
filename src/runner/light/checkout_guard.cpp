/*
 * Compares a local checkout before and after a run and sorts out the difference. Before notes the
 * state in memory and in a record on disk; After clears from memory and settles the record.
 * GiveBack does the clearing from the record alone when the worker did not live to call After.
 * Both ways end in Report, which turns each outcome into a line of the task log.
 */
#include "runner/light/checkout_guard.h"

#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qv::runner::light {
namespace {

// KeptAs is empty when no copy was kept. For kNotMoved, kStays, kNotCopied and kNotRestored the
// Failure is dereferenced without a test, so a Leftover with one of these outcomes must carry one;
// kMoved and kRestored treat it as optional.
void Report(const TaskLog& log, const std::vector<gitops::Leftover>& cleared) {
  using Fate = gitops::Leftover::Fate;
  for (const gitops::Leftover& file : cleared) {
    switch (file.Outcome) {
      case Fate::kMoved:
        if (file.KeptAs.empty()) {
          log.Print("\n[workdir] removed {}, which the run left in the checkout; nothing of it is kept: {}\n",
                    file.Name, file.Failure ? file.Failure->Message() : "it held nothing to keep");
        } else {
          log.Print("\n[workdir] moved {}, which the run left in the checkout, to {}{}\n", file.Name,
                    file.KeptAs, file.Failure ? fmt::format(" ({})", *file.Failure) : "");
        }
        break;
      case Fate::kNotMoved:
        if (file.KeptAs.empty()) {
          log.Print(
              "\n[workdir] {} was left in the checkout, and could not be moved to the result folder: {}\n",
              file.Name, *file.Failure);
        } else {
          log.Print("\n[workdir] {} was left in the checkout, and stays there; a copy is in {}: {}\n",
                    file.Name, file.KeptAs, *file.Failure);
        }
        break;
      case Fate::kRestored:
        // Three cases share this outcome: a kept version is named, with any failure in brackets; a
        // failure alone explains why no version was kept; neither means that the run had removed
        // the file, so there was no version to keep.
        if (!file.KeptAs.empty()) {
          log.Print(
              "\n[workdir] restored {}, which the run changed in the checkout; its version is in {}{}\n",
              file.Name, file.KeptAs, file.Failure ? fmt::format(" ({})", *file.Failure) : "");
        } else if (file.Failure) {
          log.Print(
              "\n[workdir] restored {}, which the run changed in the checkout; its version is not kept: {}\n",
              file.Name, *file.Failure);
        } else {
          log.Print("\n[workdir] restored {}, which the run removed from the checkout\n", file.Name);
        }
        break;
      case Fate::kStays:
        log.Print("\n[workdir] {} stays in the checkout: {}\n", file.Name, *file.Failure);
        break;
      case Fate::kNotCopied:
        log.Print(
            "\n[workdir] the run changed {}, which is left so: it could not be copied to the result "
            "folder: {}\n",
            file.Name, *file.Failure);
        break;
      case Fate::kNotRestored:
        log.Print("\n[workdir] the run changed {}, which could not be restored: {}{}\n", file.Name,
                  *file.Failure,
                  file.KeptAs.empty() ? "" : fmt::format("; its version is in {}", file.KeptAs));
        break;
    }
  }
}

}  // namespace

CheckoutGuard CheckoutGuard::Before(const Task& task, const Workplace& place) {
  CheckoutGuard guard;
  // Comes ahead of the early return below, so that hosted worktrees and runs that may use git have
  // their folders pinned too.
  if (place.Repo) guard.pin_ = gitops::GitFolderPin::Pin(task.Ctx, std::span(&place.Dir, 1));
  // Leaving here keeps before_ empty, and that is what makes After do nothing for an unguarded
  // run.
  if (!place.Repo || !place.Repo->IsLocal() || task.IsGitCapable()) return guard;
  const gitops::Ops& git = task.Worker.Git;
  guard.before_ = gitops::Leftovers::Note(task.Ctx, git, place.Dir, /*whole=*/true);
  // Without a note of the earlier state nothing can be told apart later, so no record is written
  // either.
  if (!guard.before_) return guard;
  Result<gitops::LocalStartRecord> kept = gitops::LocalStartRecord::Keep(
      git.RunRecordDir, {.TaskKey = task.Row.TaskKey,
                         .Checkout = place.Dir,
                         .Folders = gitops::NoteGitFolders(task.Ctx, git, place.Dir),
                         .Files = guard.before_->Noted(),
                         .ResultDir = task.ResultDir});
  if (kept) {
    guard.kept_ = std::move(*kept);
  } else {
    // The run clears the checkout as ever; only a worker killed meanwhile would not.
    task.Worker.Log.Warn("could not keep what the checkout held before the run",
                         {{"task", task.Row.TaskKey}, {"err", kept.error()}});
  }
  return guard;
}

void CheckoutGuard::After(const Task& task) {
  if (!before_) return;
  // The detached context lets the clearing go through even when the run itself was cancelled.
  Report(task.Log, before_->Clear(task.Ctx.Detached(), task.Worker.Git, task.ResultDir));
  // Settled only once Clear is through, so the record still stands for GiveBack if the worker dies
  // halfway.
  kept_.Settled();
}

void CheckoutGuard::GiveBack(const Context& ctx, const gitops::Ops& git, const gitops::LocalStart& start,
                             const TaskLog& task_log) {
  if (!start.Files) return;
  // What the run's agent wrote there may lead the worker's git into other git folders.
  if (start.Files->Dir != start.Checkout || !gitops::HasItsGitFolders(ctx, git, start)) {
    // A checkout that fails the test is left entirely alone; the log line is then the only effect.
    task_log.Print(
        "\n[workdir] the run ended with its worker, and {} has other git folders than when the run began: "
        "what the run left there stays\n",
        start.Checkout);
    return;
  }
  // No Task exists here, so the result folder comes from the record as well.
  const std::vector<gitops::Leftover> cleared =
      gitops::Leftovers::FromRecord(*start.Files).Clear(ctx, git, start.ResultDir);
  if (cleared.empty()) return;
  task_log.Print("\n[workdir] the run ended with its worker; what it left in {} goes to {}\n", start.Checkout,
                 start.ResultDir);
  Report(task_log, cleared);
}

}  // namespace qv::runner::light
