#include "gitops/run_git_folders.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "gitops/run_boundary/run_boundary.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

constexpr size_t kMaxRefFile = 1024;

// `relative` below `common`, made where it is missing, when every folder on the way is a folder and none a
// link, which would open another place to the run; "" otherwise.
std::string PlainFolder(const std::string& common, std::string_view relative) {
  std::string folder = common;
  for (const std::string_view name : Split(relative, "/")) {
    folder = path::Join(folder, name);
    const auto info = os::Lstat(folder);
    if (info.Is(os::kErrNotExist) && os::Mkdir(folder)) continue;
    if (!info || !info->IsDir()) return {};
  }
  return folder;
}

// The task branch that the worktree whose git folder is `git_dir` stands on, and its tip; none for a
// detached worktree, a branch outside the task branches' folder, and one that git cannot read.
std::optional<RunBranch> TaskBranchOf(const Context& ctx, std::string_view git_dir) {
  const GitResult git = RunGit(ctx, {Verbatim(fmt::format("--git-dir={}", git_dir)), "rev-parse", "HEAD",
                                     "--symbolic-full-name", "HEAD"});
  if (!git.OK()) return std::nullopt;
  const std::vector<std::string> lines = SplitTrimmed(git.Stdout, "\n");
  if (lines.size() != 2 || !IsObjectID(lines[0])) return std::nullopt;
  const std::string_view name = TrimPrefix(lines[1], fmt::format("{}/", kTaskBranches));
  if (name.size() == lines[1].size() || name.empty() || name.find('/') != std::string_view::npos ||
      name.starts_with('.')) {
    return std::nullopt;
  }
  return RunBranch{.Ref = lines[1], .Tip = lines[0], .File = std::string(name)};
}

// The run's own folders for the branch and its reflog, made afresh below `root` with the branch as it is.
std::optional<RunBranch> OwnFolders(RunBranch branch, const std::string& root, std::string_view own) {
  const std::string refs = path::Join(root, own, "refs");
  const std::string logs = path::Join(root, own, "logs");
  if (!os::RemoveAll(path::Join(root, own)) || !os::MkdirAll(refs) || !os::MkdirAll(logs))
    return std::nullopt;
  if (!os::WriteFile(path::Join(refs, branch.File), branch.Tip + "\n")) return std::nullopt;
  branch.Root = root;
  branch.File = fmt::format("{}/refs/{}", own, branch.File);
  return branch;
}

}  // namespace

RunGitFolders GitFoldersOfRun(const Context& ctx, std::string_view git_dir, std::string_view common_dir,
                              std::string_view root, std::string_view own) {
  const std::string common(common_dir);
  if (path::Equal(os::ResolveExisting(git_dir), os::ResolveExisting(common))) return {.Write = {common}};

  // A commit writes its objects, and on the task branch the branch and its reflog.
  RunGitFolders folders{.Write = {std::string(git_dir)}, .Read = {common}};
  if (std::string objects = PlainFolder(common, "objects"); !objects.empty()) {
    folders.Write.push_back(std::move(objects));
  }
  const std::string branches = PlainFolder(common, kTaskBranches);
  const std::string logs = PlainFolder(common, kTaskBranchLogs);
  if (branches.empty() || logs.empty()) return folders;
  std::optional<RunBranch> branch = TaskBranchOf(ctx, git_dir);
  if (branch) branch = OwnFolders(std::move(*branch), std::string(root), own);
  if (!branch) return folders;
  branch->CommonDir = common;
  folders.Shown = {{branches, path::Join(root, own, "refs")}, {logs, path::Join(root, own, "logs")}};
  folders.Branch = std::move(branch);
  return folders;
}

RunGitFolders GitFoldersOfCheckout(const Context& ctx, const std::string& dir,
                                   const std::vector<std::string>& repositories, std::string_view root,
                                   std::string_view own, Duration limit) {
  if (dir.empty()) return {};
  const GitResult git =
      RunGit(ctx.WithTimeout(limit), {"-C", Verbatim(dir), "rev-parse", "--path-format=absolute",
                                      "--show-toplevel", "--git-dir", "--git-common-dir"});
  if (!git.OK()) return {};
  const std::vector<std::string> lines = SplitTrimmed(git.Stdout, "\n");
  if (lines.size() != 3) return {};
  const std::string& top = lines[0];
  const std::string& git_dir = lines[1];
  const std::string& common = lines[2];
  const std::string real = os::ResolveExisting(dir);
  const auto is_dir = [&](const std::string& other) { return path::Equal(os::ResolveExisting(other), real); };
  if (!is_dir(top) && std::ranges::none_of(repositories, is_dir)) return {};
  if (!AreOwnGitFolders(top, git_dir, common)) return {};
  return GitFoldersOfRun(ctx.WithTimeout(limit), git_dir,
                         path::IsAbs(common) ? common : path::Join(dir, common), root, own);
}

Status TakeBackBranch(const Context& ctx, const RunBranch& branch) {
  const Result<std::string> written = os::ReadHeadBeneath(branch.Root, branch.File, kMaxRefFile);
  if (!written && written.error().Is(os::kErrNotExist)) return {};
  const std::string content = TRY(written);
  const std::string tip(Trim(content));
  if (tip == branch.Tip) return {};
  if (!IsObjectID(tip)) {
    return Errorf("the run left {} as a text that is no commit id", branch.Ref);
  }
  const GitResult moved =
      RunGit(ctx, {"-C", Verbatim(branch.CommonDir), "update-ref", "-m", "commit: the agent's run",
                   Verbatim(branch.Ref), Verbatim(tip), Verbatim(branch.Tip)});
  if (!moved.OK())
    return Errorf("{} was not moved to {}: {}", branch.Ref, tip.substr(0, 12), moved.Complaint());
  return {};
}

}  // namespace qv::gitops
