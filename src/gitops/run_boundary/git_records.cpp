/*
 * Walks a file's name one folder at a time, handing whatever stands there but is no folder to the
 * callback.
 */
#include "gitops/run_boundary/git_records.h"

#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::gitops {

Status TakeOutOnTheWay(std::string_view folder, std::string_view name,
                       const std::function<Status(const std::string& at)>& take_out) {
  std::string at(folder);
  const std::vector<std::string_view> names = Split(name, "/");
  // The last name is left out: for "info/attributes" only "info" is looked at.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    at = path::Join(at, names[i]);
    if (const auto info = os::Lstat(at); info && !info->IsDir()) TRY(take_out(at));
  }
  return {};
}

}  // namespace qv::gitops
