#include "runner/light/checkout_guard.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "os/fs.h"

namespace qv::runner::light {
namespace {

// The paths that git prints for `args`, relative to the checkout; nothing when git cannot tell.
std::optional<std::set<std::string>> Listed(const Context& ctx, const std::string& dir,
                                            const gitops::Args& args) {
  const gitops::GitResult git = gitops::RunGit(ctx, args, {.WorkDir = dir});
  if (!git.OK()) return std::nullopt;
  std::set<std::string> names;
  for (std::string& name : gitops::SplitNul(git.Stdout)) names.insert(std::move(name));
  return names;
}

std::optional<std::set<std::string>> Untracked(const Context& ctx, const std::string& dir) {
  return Listed(ctx, dir, {"ls-files", "--others", "--exclude-standard", "-z"});
}

// The tracked files whose work tree or index differs from the commit checked out.
std::optional<std::set<std::string>> Changed(const Context& ctx, const std::string& dir) {
  return Listed(ctx, dir, {"diff", "--name-only", "--no-renames", "-z", "HEAD", "--"});
}

// A name that the result folder does not hold yet, so that nothing there is overwritten.
std::string FreeTarget(const std::string& result_dir, const std::string& name) {
  const std::string target = path::Join(result_dir, name);
  if (!os::Exists(target)) return target;
  return path::Join(result_dir, "from-checkout", name);
}

// The folders that the file's move has left empty, up to the checkout; a folder with anything in it stays.
void RemoveEmptyParents(const std::string& dir, const std::string& name) {
  for (std::string parent = path::Dir(name); parent != "." && !parent.empty(); parent = path::Dir(parent)) {
    if (!os::Remove(path::Join(dir, parent))) return;
  }
}

Status CopyOut(const std::string& from, const std::string& target) {
  TRY(os::MkdirAll(path::Dir(target)));
  return os::CopyFileTo(from, target);
}

Status MoveOut(const std::string& from, const std::string& target) {
  TRY(os::MkdirAll(path::Dir(target)));
  if (const Status renamed = os::Rename(from, target); renamed || !os::IsRegularFile(from)) return renamed;
  // The result folder may lie on another file system.
  TRY(os::CopyFileTo(from, target));
  return os::Remove(from);
}

}  // namespace

CheckoutGuard CheckoutGuard::Before(const Task& task, const Workplace& place) {
  CheckoutGuard guard;
  if (!place.Repo || !place.Repo->IsLocal() || task.IsGitCapable()) return guard;
  std::optional<std::set<std::string>> untracked = Untracked(task.Ctx, place.Dir);
  if (!untracked) return guard;
  guard.dir_ = place.Dir;
  guard.untracked_ = std::move(*untracked);
  // A checkout without a commit has nothing to restore.
  guard.changed_ = Changed(task.Ctx, place.Dir);
  guard.guards_ = true;
  return guard;
}

void CheckoutGuard::After(const Task& task) const {
  if (!guards_) return;
  const Context ctx = task.Ctx.Detached();
  if (const std::optional<std::set<std::string>> now = Untracked(ctx, dir_)) {
    for (const std::string& name : *now) {
      if (untracked_.contains(name) || !path::IsLocal(name)) continue;
      const std::string target = FreeTarget(task.ResultDir, name);
      if (const Status moved = MoveOut(path::Join(dir_, name), target); !moved) {
        task.Log.Print(
            "\n[workdir] {} was left in the checkout, and could not be moved to the result folder: {}\n",
            name, moved.error());
        continue;
      }
      RemoveEmptyParents(dir_, name);
      task.Log.Print("\n[workdir] moved {}, which the run left in the checkout, to {}\n", name, target);
    }
  }
  if (!changed_) return;
  const std::optional<std::set<std::string>> now = Changed(ctx, dir_);
  if (!now) return;
  // What the operator had changed before the run stays as it is; what the run changed is put back, and its
  // version kept.
  for (const std::string& name : *now) {
    if (changed_->contains(name) || !path::IsLocal(name)) continue;
    const std::string file = path::Join(dir_, name);
    std::string kept;
    if (os::IsRegularFile(file)) {
      kept = FreeTarget(task.ResultDir, name);
      if (const Status copied = CopyOut(file, kept); !copied) {
        task.Log.Print(
            "\n[workdir] the run changed {}, which is left so: it could not be copied to the result "
            "folder: {}\n",
            name, copied.error());
        continue;
      }
    }
    const gitops::GitResult restored =
        gitops::RunGit(ctx, gitops::WithPaths({"checkout", "HEAD"}, std::span(&name, 1)), {.WorkDir = dir_});
    if (!restored.OK()) {
      task.Log.Print("\n[workdir] the run changed {}, which could not be restored: {}\n", name,
                     restored.Message());
      continue;
    }
    if (kept.empty()) {
      task.Log.Print("\n[workdir] restored {}, which the run removed from the checkout\n", name);
    } else {
      task.Log.Print("\n[workdir] restored {}, which the run changed in the checkout; its version is in {}\n",
                     name, kept);
    }
  }
}

}  // namespace qv::runner::light
