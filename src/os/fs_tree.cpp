/*
 * Walks and removes folder trees on top of ReadDir, Lstat and Remove. Walk hands each entry to the
 * visitor before going into it, and a stop or an error travels up through every level of
 * WalkBelow. RemoveAll checks and cleans its path, then RemoveTree deletes children before their
 * folder. Neither goes through a link that it meets below its starting path.
 */
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/path.h"
#include "os/fs.h"

namespace qv::os {
namespace {

using Visitor = std::function<Result<WalkStep>(const WalkEntry&)>;

// False once the visitor has asked to stop.
Result<bool> WalkBelow(std::string_view dir, const std::string& prefix, const Visitor& visit,
                       Unreadable unreadable) {
  auto children = ReadDir(dir);
  if (!children) {
    if (unreadable == Unreadable::kSkip) return true;
    return children.error();
  }
  for (const DirEntry& child : *children) {
    const WalkEntry entry{child, path::Join(dir, child.Name), prefix + child.Name};
    const WalkStep step = TRY(visit(entry));
    if (step == WalkStep::kStop) return false;
    if (step == WalkStep::kSkipDir || !entry.IsDir()) continue;
    if (!TRY(WalkBelow(entry.Path, entry.Relative + "/", visit, unreadable))) return false;
  }
  return true;
}

// Something else may delete an entry between listing and removal; the aim is then reached.
Status UnlessMissing(Status status) {
  if (status.Is(kErrNotExist)) return {};
  return status;
}

Status RemoveTree(const std::string& target, bool is_dir) {
  if (!is_dir) return UnlessMissing(Remove(target));

  const auto children = ReadDir(target);
  Status first = children ? Status() : UnlessMissing(children.error());
  if (children) {
    for (const DirEntry& child : *children) {
      Status removed = RemoveTree(path::Join(target, child.Name), child.IsDir());
      // Later siblings are still removed after a failure, but only the first error is kept.
      if (first) first = std::move(removed);
    }
  }
  Status removed = UnlessMissing(Remove(target));
  // If the folder itself went, earlier errors no longer matter. Otherwise the first one explains
  // more than the "not empty" that follows from it.
  return removed || first ? removed : first;
}

}  // namespace

Status Walk(std::string_view root, const Visitor& visit, Unreadable unreadable) {
  TRY(WalkBelow(root, "", visit, unreadable));
  return {};
}

Status RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  // Cleaning also drops a trailing separator, with which a link to a folder would be followed.
  const std::string target = path::Clean(path);
  // Taken from the path as given, since cleaning turns "tree/objects/.." into "tree".
  const std::string last(path::Base(path));
  if (last == "." || last == ".." || path::Dir(target) == target) {
    return Errorf("remove {}: {}", path, kErrInvalid);
  }
  const auto info = Lstat(target);
  if (!info) return UnlessMissing(info.error());
  return RemoveTree(target, info->IsDir());
}

}  // namespace qv::os
