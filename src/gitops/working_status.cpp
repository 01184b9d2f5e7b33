#include "gitops/working_status.h"

#include <utility>

#include "base/collections.h"
#include "base/text.h"
#include "gitops/git.h"

namespace qv::gitops {

ChangeList ParsePorcelainZ(std::string_view output, size_t limit) {
  ChangeList list;
  const std::vector<std::string> pieces = SplitNul(output);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (piece.size() <= 3) continue;
    if (list.Files.size() == limit) {
      list.Truncated = true;
      break;
    }
    const std::string code = piece.substr(0, 2);
    FileChange change{.Path = piece.substr(3),
                      .Index = code.substr(0, 1),
                      .Worktree = code.substr(1),
                      .Untracked = code == "??",
                      .Conflicted = IsOneOf(code, {"DD", "AU", "UD", "UA", "DU", "AA", "UU"})};
    if (ContainsAnyChar(code, "RC") && i + 1 < pieces.size()) change.OrigPath = pieces[++i];
    list.Files.push_back(std::move(change));
  }
  return list;
}

}  // namespace qv::gitops
