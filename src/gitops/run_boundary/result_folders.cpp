#include "gitops/run_boundary/result_folders.h"

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

// Whether something may be made at `relative` below `root`: nothing has the name, and each folder on its way
// is a folder, made now where there was none.
Result<bool> IsFree(std::string_view root, std::string_view relative, os::Mode perm) {
  if (const Status made = os::MkdirAllBeneath(root, path::kSlash.Dir(relative), perm); !made) {
    if (made.Is(os::kErrNotDir)) return false;
    return made.error();
  }
  return !os::Lstat(path::Join(root, relative));
}

}  // namespace

Status MakeResultFolder(std::string_view result, std::string_view below, os::Mode perm) {
  if (const Result<os::FileInfo> info = os::Lstat(result)) {
    if (!info->IsDir()) return Errorf("keep in {}: a link or a file stands there, not a folder", result);
  } else {
    TRY(os::MkdirAll(result, perm));
  }
  return os::MkdirAllBeneath(result, below, perm);
}

Result<std::string> PlaceToKeep(std::string_view into, std::string_view name, os::Mode perm) {
  TRY(MakeResultFolder(into, {}, perm));
  const std::string relative(TrimSuffix(name, "/"));
  for (const std::string& candidate : {relative, path::kSlash.Join(kFromCheckout, relative)}) {
    if (TRY(IsFree(into, candidate, perm))) return path::Join(into, candidate);
  }
  const std::string own = TRY(os::MkdirTemp(into, std::string(kFromCheckout) + "-"));
  TRY(os::MkdirAllBeneath(own, path::kSlash.Dir(relative), perm));
  return path::Join(own, relative);
}

}  // namespace qv::gitops
