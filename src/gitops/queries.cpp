/*
 * Answers questions about a checkout by running git there and reading its output: where HEAD is,
 * what changed since a base, and what files held at a revision. The methods keep no state between
 * calls. Most turn a failed command into an empty answer, so a caller cannot tell a failure from
 * nothing found.
 */
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/ops.h"
#include "gitops/repository_folders.h"

namespace qv::gitops {

std::string Ops::CurrentBranch(const Context& ctx, std::string_view checkout) const {
  const std::string branch = RunAt(ctx, checkout, {"rev-parse", "--abbrev-ref", "HEAD"}).Answer();
  // On a detached HEAD git prints the word "HEAD" in place of a branch.
  return branch == "HEAD" ? "" : branch;
}

std::string Ops::HeadRevision(const Context& ctx, std::string_view checkout) const {
  return RunAt(ctx, checkout, {"rev-parse", "HEAD"}).Answer();
}

std::string Ops::MergeBase(const Context& ctx, std::string_view checkout, std::string_view branch) const {
  return RunAt(ctx, checkout, {"merge-base", "HEAD", branch}).Answer();
}

HeadAndBase Ops::HeadAndMergeBase(const Context& ctx, std::string_view checkout,
                                  std::string_view branch) const {
  // The two tips and HEAD's branch in one look; only a HEAD that is not at the branch's own tip needs the
  // merge base asked for.
  const std::vector<std::string> tips =
      Lines(RunAt(ctx, checkout,
                  {"rev-parse", "HEAD", fmt::format("{}^{{commit}}", branch), "--abbrev-ref", "HEAD", "--"})
                .Answer());
  std::optional<std::string> head_branch;
  if (tips.size() >= 3) head_branch = tips[2];
  // Where both tips are the same commit, it is its own merge base, and no second command is
  // needed.
  if (tips.size() >= 2 && tips[0] == tips[1]) return {tips[0], tips[0], std::move(head_branch)};
  // A branch that does not resolve fails the whole rev-parse, HEAD's part with it, so HEAD is then
  // asked for alone.
  return {tips.empty() ? HeadRevision(ctx, checkout) : tips[0], MergeBase(ctx, checkout, branch),
          std::move(head_branch)};
}

std::string Ops::CommitMessages(const Context& ctx, std::string_view checkout, std::string_view base) const {
  // Git would read "..HEAD" as HEAD..HEAD, which holds no commits.
  if (base.empty()) return "";
  return RunAt(ctx, checkout, {"log", "--format=%s%n%b", fmt::format("{}..HEAD", base)}).Answer();
}

std::vector<std::string> Ops::ChangedFiles(const Context& ctx, std::string_view checkout,
                                           std::string_view base) const {
  std::vector<std::string> files;
  // Compares the base with the working tree, so that committed and uncommitted changes both count;
  // with no base only the uncommitted ones do. With -z git leaves unusual names unquoted.
  const GitResult diff = RunAt(ctx, checkout, {"diff", "--name-only", "-z", Or(base, "HEAD"), "--"});
  if (diff.OK()) files = SplitNul(diff.Stdout);

  // The diff leaves out untracked files. Without "all", git would name a new folder as "new/" and
  // not the files in it.
  const GitResult status = RunAt(ctx, checkout, {"status", "--porcelain", "-z", "--untracked-files=all"});
  if (status.OK()) {
    for (FileChange& change : ParsePorcelainZ(status.Stdout).Files) {
      if (change.Untracked) files.push_back(std::move(change.Path));
    }
  }
  // A file removed from the index but kept on disk is in both lists, as deleted and as untracked.
  return Unique(std::move(files));
}

StringMap<std::string> Ops::FilesAt(const Context& ctx, std::string_view checkout, std::string_view revision,
                                    std::span<const std::string> paths) const {
  if (revision.empty() || paths.empty()) return {};
  // A folder among the paths yields the files below it, and a path that the revision lacks yields
  // nothing.
  const GitResult listed =
      RunAt(ctx, checkout, WithPaths({"ls-tree", "-r", "-z", "--name-only", revision}, paths));
  if (!listed.OK()) return {};

  StringMap<std::string> files;
  for (const std::string& name : SplitNul(listed.Stdout)) {
    GitResult blob = RunAt(ctx, checkout, {"cat-file", "blob", fmt::format("{}:{}", revision, name)});
    // Stdout is taken as it stands, since white space at either end belongs to the file. An entry
    // that is no blob, such as a submodule, is left out.
    if (blob.OK()) files.emplace(name, std::move(blob.Stdout));
  }
  return files;
}

std::string Ops::CommonDir(const Context& ctx, std::string_view checkout) const {
  Result<RepositoryFolders> folders = FindRepositoryFolders(ctx, checkout, GitEnv());
  // PushBranch takes the empty string as a sign to demand that the branch contains the remote's
  // tip.
  return folders ? std::move(folders->CommonNamed) : std::string();
}

bool Ops::HasRevision(const Context& ctx, std::string_view checkout, std::string_view revision) const {
  return RunAt(ctx, checkout, {"rev-parse", "--verify", revision}).OK();
}

std::vector<std::string> Ops::PendingChanges(const Context& ctx, std::string_view checkout) const {
  const GitResult status = RunAt(ctx, checkout, {"status", "--porcelain"});
  if (!status.OK()) return {};
  std::vector<std::string> lines = ToStrings(Lines(status.Stdout));
  std::erase_if(lines, IsBlank);
  return lines;
}

}  // namespace qv::gitops
