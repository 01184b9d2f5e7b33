/*
 * Lists the regular files below a folder as backup members without opening them. WalkMembers runs
 * a recursion that fills one Walked and then sorts it; LibraryMembers does so for each library and
 * joins the results. Unlistable subfolders and unrestorable names are recorded, and the walk goes
 * on.
 */
#include "backup/members.h"

#include <algorithm>
#include <utility>

#include "base/path.h"
#include "os/fs.h"

namespace qv::backup {
namespace {

void WalkInto(Walked& walked, const std::string& dir, const std::string& relative, std::string_view prefix,
              const Filter& skip) {
  Result<std::vector<os::DirEntry>> entries = os::ReadDir(dir);
  if (!entries) {
    walked.Unreadable.push_back(dir);
    return;
  }
  for (const os::DirEntry& entry : *entries) {
    // Built with "/" on any system and without the prefix, which is what `skip` sees: "sub/a.log"
    // under prefix "logs/" becomes member "logs/sub/a.log".
    const std::string child = relative.empty() ? entry.Name : relative + "/" + entry.Name;
    if (entry.IsDir()) {
      // A folder left out here is not listed, so nothing below it can turn up as unreadable.
      if (entry.Name == ".git" || entry.Name == "node_modules" || (skip && skip(child))) continue;
      WalkInto(walked, path::Join(dir, entry.Name), child, prefix, skip);
      continue;
    }
    if (!entry.IsRegular() || (skip && skip(child))) continue;
    // A name that holds a separator or a drive mark of another system cannot come back out safely.
    if (child.contains(':') || child.contains('\\')) {
      walked.Unrestorable.push_back(path::Join(dir, entry.Name));
      continue;
    }
    walked.Members.push_back(
        {.Name = std::string(prefix) + child, .Source = path::Join(dir, entry.Name), .Optional = true});
  }
}

}  // namespace

void Walked::Append(Walked other) {
  std::ranges::move(other.Members, std::back_inserter(Members));
  std::ranges::move(other.Unreadable, std::back_inserter(Unreadable));
  std::ranges::move(other.Unrestorable, std::back_inserter(Unrestorable));
}

Walked WalkMembers(std::string_view root, std::string_view prefix, const Filter& skip) {
  Walked walked;
  if (root.empty() || !os::IsDir(root)) return walked;
  WalkInto(walked, std::string(root), "", prefix, skip);
  std::ranges::sort(walked.Members, {}, &Member::Name);
  return walked;
}

Walked LibraryMembers(std::string_view root) {
  Walked walked;
  Result<std::vector<os::DirEntry>> entries = os::ReadDir(root);
  // Unlike a subfolder, a root that cannot be listed gives an empty result with no entry in
  // Unreadable.
  if (!entries) return walked;
  for (const os::DirEntry& entry : *entries) {
    const std::string library = path::Join(root, entry.Name);
    // Lstat finds a .git of any type; a linked git worktree has a file there, not a folder.
    if (!entry.IsDir() || entry.Name.starts_with('.') || os::Lstat(path::Join(library, ".git"))) continue;
    walked.Append(WalkMembers(library, "skill-libraries/" + entry.Name + "/"));
  }
  return walked;
}

}  // namespace qv::backup
