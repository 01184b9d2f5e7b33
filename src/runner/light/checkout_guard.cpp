#include "runner/light/checkout_guard.h"

#include <span>
#include <vector>

namespace qv::runner::light {

CheckoutGuard CheckoutGuard::Before(const Task& task, const Workplace& place) {
  CheckoutGuard guard;
  if (place.Repo) guard.pin_ = gitops::GitFolderPin::Pin(task.Ctx, std::span(&place.Dir, 1));
  if (!place.Repo || !place.Repo->IsLocal() || task.IsGitCapable()) return guard;
  guard.before_ = gitops::Leftovers::Note(task.Ctx, task.Worker.Git, place.Dir);
  return guard;
}

void CheckoutGuard::After(const Task& task) const {
  if (!before_) return;
  using Fate = gitops::Leftover::Fate;
  const std::vector<gitops::Leftover> cleared =
      before_->Clear(task.Ctx.Detached(), task.Worker.Git, task.ResultDir);
  for (const gitops::Leftover& file : cleared) {
    switch (file.Outcome) {
      case Fate::kMoved:
        task.Log.Print("\n[workdir] moved {}, which the run left in the checkout, to {}\n", file.Name,
                       file.KeptAs);
        break;
      case Fate::kNotMoved:
        task.Log.Print(
            "\n[workdir] {} was left in the checkout, and could not be moved to the result folder: {}\n",
            file.Name, *file.Failure);
        break;
      case Fate::kRestored:
        if (file.KeptAs.empty()) {
          task.Log.Print("\n[workdir] restored {}, which the run removed from the checkout\n", file.Name);
        } else {
          task.Log.Print(
              "\n[workdir] restored {}, which the run changed in the checkout; its version is in {}\n",
              file.Name, file.KeptAs);
        }
        break;
      case Fate::kNotCopied:
        task.Log.Print(
            "\n[workdir] the run changed {}, which is left so: it could not be copied to the result "
            "folder: {}\n",
            file.Name, *file.Failure);
        break;
      case Fate::kNotRestored:
        task.Log.Print("\n[workdir] the run changed {}, which could not be restored: {}\n", file.Name,
                       *file.Failure);
        break;
    }
  }
}

}  // namespace qv::runner::light
