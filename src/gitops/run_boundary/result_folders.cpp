#include "gitops/run_boundary/result_folders.h"

#include <algorithm>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

// The folders from `first` down to the one that holds `at`, which lies below it: those that MkdirAllBeneath
// made where it made `first` first. None where `first` is empty.
std::vector<std::string> MadeDownTo(const std::string& first, std::string_view at) {
  std::vector<std::string> made;
  if (first.empty()) return made;
  for (std::string folder = path::Dir(at); folder.size() > first.size(); folder = path::Dir(folder)) {
    made.push_back(folder);
  }
  made.push_back(first);
  std::ranges::reverse(made);
  return made;
}

// The place at `relative` below `root` where nothing has the name, each folder on its way a folder, made now
// where there was none; nothing where a link or a file stands on the way, or the name is taken.
Result<std::optional<Place>> FreePlace(std::string_view root, std::string_view relative, os::Mode perm) {
  const Result<std::string> made = os::MkdirAllBeneath(root, path::kSlash.Dir(relative), perm);
  if (!made) {
    if (made.Is(os::kErrNotDir)) return std::nullopt;
    return made.error();
  }
  std::string at = path::Join(root, relative);
  if (os::Lstat(at)) return std::nullopt;
  std::vector<std::string> folders = MadeDownTo(*made, at);
  return Place{.Path = std::move(at), .Made = std::move(folders)};
}

}  // namespace

Status MakeResultFolder(std::string_view result, std::string_view below, os::Mode perm) {
  if (const Result<os::FileInfo> info = os::Lstat(result)) {
    if (!info->IsDir()) return Errorf("keep in {}: a link or a file stands there, not a folder", result);
  } else {
    TRY(os::MkdirAll(result, perm));
  }
  TRY(os::MkdirAllBeneath(result, below, perm));
  return {};
}

Result<Place> PlaceToKeep(std::string_view into, std::string_view name, os::Mode perm) {
  TRY(MakeResultFolder(into, {}, perm));
  const std::string relative(TrimSuffix(name, "/"));
  for (const std::string& candidate : {relative, path::kSlash.Join(kFromCheckout, relative)}) {
    if (std::optional<Place> place = TRY(FreePlace(into, candidate, perm))) return *std::move(place);
  }
  const std::string own = TRY(os::MkdirTemp(into, std::string(kFromCheckout) + "-"));
  Place place{.Path = path::Join(own, relative)};
  place.Made = MadeDownTo(own, place.Path);
  if (const Result<std::string> made = os::MkdirAllBeneath(own, path::kSlash.Dir(relative), perm); !made) {
    RemoveEmptyFolders(place.Made);
    return made.error();
  }
  return place;
}

bool RemoveEmptyFolders(const std::vector<std::string>& made) {
  // A link that has taken the place of one would lead to another folder by the names of those below it.
  std::set<std::string, std::less<>> astray;
  for (const std::string& folder : made) {
    const Result<os::FileInfo> info = os::Lstat(folder);
    if (!info || !info->IsDir() || astray.contains(path::Dir(folder))) astray.insert(folder);
  }
  bool all = true;
  for (const std::string& folder : std::views::reverse(made)) {
    const bool removed = !astray.contains(folder) && os::RemoveEmptyDir(folder);
    all = all && removed;
  }
  return all;
}

}  // namespace qv::gitops
