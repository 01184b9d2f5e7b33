#include "runner/light/checkout_guard.h"

#include <optional>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "os/fs.h"

namespace qv::runner::light {
namespace {

// Relative to the checkout; nothing when git cannot tell.
std::optional<std::set<std::string>> Untracked(const Context& ctx, const std::string& dir) {
  const gitops::GitResult git =
      gitops::RunGit(ctx, {"ls-files", "--others", "--exclude-standard", "-z"}, {.WorkDir = dir});
  if (!git.OK()) return std::nullopt;
  std::set<std::string> names;
  for (std::string_view rest = git.Stdout; !rest.empty();) {
    const auto [name, after, found] = Cut(rest, std::string_view("\0", 1));
    if (!name.empty()) names.emplace(name);
    rest = after;
  }
  return names;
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

}  // namespace

CheckoutGuard CheckoutGuard::Before(const Task& task, const Workplace& place) {
  CheckoutGuard guard;
  if (!place.Repo || !place.Repo->IsLocal() || task.IsGitCapable()) return guard;
  std::optional<std::set<std::string>> untracked = Untracked(task.Ctx, place.Dir);
  if (!untracked) return guard;
  guard.dir_ = place.Dir;
  guard.untracked_ = std::move(*untracked);
  guard.guards_ = true;
  return guard;
}

void CheckoutGuard::After(const Task& task) const {
  if (!guards_) return;
  const std::optional<std::set<std::string>> now = Untracked(task.Ctx.Detached(), dir_);
  if (!now) return;
  for (const std::string& name : *now) {
    if (untracked_.contains(name) || !path::IsLocal(name)) continue;
    const std::string target = FreeTarget(task.ResultDir, name);
    const std::string left = path::Join(dir_, name);
    const Status moved = [&]() -> Status {
      TRY(os::MkdirAll(path::Dir(target)));
      if (const Status renamed = os::Rename(left, target); renamed || !os::IsRegularFile(left))
        return renamed;
      // The result folder may lie on another file system.
      TRY(os::CopyFileTo(left, target));
      return os::Remove(left);
    }();
    if (!moved) {
      task.Log.Print(
          "\n[workdir] {} was left in the checkout, and could not be moved to the result folder: {}\n", name,
          moved.error());
      continue;
    }
    RemoveEmptyParents(dir_, name);
    task.Log.Print("\n[workdir] moved {}, which the run left in the checkout, to {}\n", name, target);
  }
}

}  // namespace qv::runner::light
