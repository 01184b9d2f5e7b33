#include "gitops/run_git_folders.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "gitops/run_boundary/run_boundary.h"
#include "gitops/run_boundary/special_entries.h"
#include "os/fs.h"
#include "platform/proc/proc.h"

namespace qv::gitops {
namespace {

constexpr size_t kMaxRefFile = 1024;
// Below a run's own folder: its object store, and where it finds the mirror's.
constexpr std::string_view kOwnStore = "objects";
constexpr std::string_view kSharedStore = "shared-objects";

// `relative` below `common`, made where it is missing, when every folder on the way is a folder and none a
// link, which would open another place to the run; "" otherwise.
std::string PlainFolder(const std::string& common, std::string_view relative) {
  if (!os::MkdirAllBeneath(common, relative)) return {};
  return path::Join(common, relative);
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

// The run's own folders for the branch, its reflog and its objects, made afresh below `root` with the branch
// as it is. The run's store borrows the mirror's, which the run finds in `kSharedStore` beside it.
std::optional<RunBranch> OwnFolders(RunBranch branch, const std::string& root, std::string_view own) {
  const std::string refs = path::Join(root, own, "refs");
  const std::string logs = path::Join(root, own, "logs");
  const std::string store = path::Join(root, own, kOwnStore);
  if (!os::RemoveAll(path::Join(root, own)) || !os::MkdirAll(refs) || !os::MkdirAll(logs) ||
      !os::MkdirAll(path::Join(store, "info")) || !os::MkdirAll(path::Join(root, own, kSharedStore))) {
    return std::nullopt;
  }
  if (!os::WriteFile(path::Join(refs, branch.File), branch.Tip + "\n") ||
      !os::WriteFile(path::Join(store, "info", "alternates"), path::Join(root, own, kSharedStore) + "\n")) {
    return std::nullopt;
  }
  branch.Root = root;
  branch.File = fmt::format("{}/refs/{}", own, branch.File);
  branch.Store = store;
  return branch;
}

struct RunPack {
  // Empty for none.
  std::string Bytes;
  // Whether it holds what the worktree's index names.
  bool OfIndex = false;
};

// The pack of what the run's store holds that its branch's new commits and its worktree's index need, none
// of it read through a link or from a file that says where else objects lie.
Result<RunPack> PackOfRun(const Context& ctx, const RunBranch& branch, std::string_view tip) {
  const std::vector<SpecialEntry> planted = Unnoted({}, FindSpecialEntries(branch.Store));
  RemoveUnnoted(branch.Store, {}, planted);
  // The alternates, graphs and indexes of packs there are the run's texts, not objects.
  TRY(os::RemoveAll(path::Join(branch.Store, "info")));
  for (const os::DirEntry& entry :
       os::ReadDir(path::Join(branch.Store, "pack")).value_or(std::vector<os::DirEntry>())) {
    if (entry.Name.starts_with("multi-pack-index"))
      TRY(os::RemoveAll(path::Join(branch.Store, "pack", entry.Name)));
  }
  proc::Env env;
  env.Set("GIT_DIR", branch.CommonDir);
  env.Set("GIT_OBJECT_DIRECTORY", branch.Store);
  env.Set("GIT_ALTERNATE_OBJECT_DIRECTORIES", path::Join(branch.CommonDir, "objects"));
  const std::string index = path::Join(branch.GitDir, "index");
  const auto info = os::Lstat(index);
  const bool staged = !branch.GitDir.empty() && info && info->IsRegular();
  if (staged) env.Set("GIT_INDEX_FILE", index);
  std::string revisions = fmt::format("^{}\n", branch.Tip);
  if (tip != branch.Tip) revisions = fmt::format("{}\n{}", tip, revisions);
  const auto pack = [&](bool with_index) {
    // The mirror's own packing compresses them later: a search for deltas here would spend the time that the
    // taking back has on what is only copied.
    Args args{"-c", "core.commitGraph=false", "pack-objects", "--revs", "--stdout", "-q", "--window=0"};
    if (with_index) args.emplace_back("--indexed-objects");
    return RunGit(ctx, args, {.Env = env, .Stdin = revisions});
  };
  GitResult packed = pack(staged);
  bool of_index = staged && packed.OK();
  // An index that names what neither store holds takes nothing of its own.
  if (!packed.OK() && staged) packed = pack(false);
  if (!packed.OK()) return Errorf("the run's objects could not be packed: {}", packed.Message());
  constexpr size_t kPackHeader = 12;
  if (packed.Stdout.size() < kPackHeader) return Errorf("the run's objects made no pack");
  const bool none = std::all_of(packed.Stdout.begin() + 8, packed.Stdout.begin() + kPackHeader,
                                [](char byte) { return byte == 0; });
  return RunPack{.Bytes = none ? std::string() : std::move(packed.Stdout), .OfIndex = of_index};
}

// An index whose objects the mirror was not given names what no store will hold once the run's is gone, and
// git would refuse every commit of the worktree that kept it; without one, the worker's staging takes the
// worktree's files as they are.
void DropIndexOfMissingObjects(const RunBranch& branch) {
  if (branch.GitDir.empty()) return;
  const std::string index = path::Join(branch.GitDir, "index");
  if (const auto info = os::Lstat(index); info && info->IsRegular()) (void)os::RemoveAll(index);
}

// Takes into the mirror's store what the run's branch and index need of the run's objects, each checked to be
// what its id says and to name only objects that are there, and removes the run's store.
Status TakeObjects(const Context& ctx, const RunBranch& branch, std::string_view tip) {
  if (branch.Store.empty() || !path::IsWithin(branch.Root, branch.Store)) return {};
  // The run may have put a link on the way, which would lead the worker into another store.
  std::string folder = branch.Root;
  const std::string below = path::Rel(branch.Root, branch.Store).value_or("");
  if (below.empty()) return {};
  for (const std::string_view name : Split(below, "/")) {
    folder = path::Join(folder, name);
    const auto info = os::Lstat(folder);
    if (info.Is(os::kErrNotExist)) {
      DropIndexOfMissingObjects(branch);
      return {};
    }
    if (!info || !info->IsDir()) {
      (void)os::RemoveAll(folder);
      DropIndexOfMissingObjects(branch);
      return Errorf("the run left {} as no folder", folder);
    }
  }
  const Result<RunPack> pack = PackOfRun(ctx, branch, tip);
  Status taken;
  if (!pack) {
    taken = pack.error();
  } else if (!pack->Bytes.empty()) {
    proc::Env env;
    env.Set("GIT_DIR", branch.CommonDir);
    const GitResult indexed =
        RunGit(ctx, {"index-pack", "--strict", "--stdin"}, {.Env = env, .Stdin = pack->Bytes});
    if (!indexed.OK()) taken = Errorf("the run's objects were refused: {}", indexed.Message());
  }
  if (!taken || !pack->OfIndex) DropIndexOfMissingObjects(branch);
  (void)os::RemoveAll(branch.Store);
  (void)os::RemoveAll(path::Join(path::Dir(branch.Store), kSharedStore));
  return taken;
}

}  // namespace

RunGitFolders GitFoldersOfRun(const Context& ctx, std::string_view git_dir, std::string_view common_dir,
                              std::string_view root, std::string_view own) {
  const std::string common(common_dir);
  if (path::Equal(os::ResolveExisting(git_dir), os::ResolveExisting(common))) return {.Write = {common}};

  // A commit writes its objects, and on the task branch the branch and its reflog. The objects go to a store
  // of the run's own, in the mirror's place, which reads the mirror's as it stands.
  RunGitFolders folders{.Write = {std::string(git_dir)}, .Read = {common}};
  const std::string objects = PlainFolder(common, "objects");
  const std::string branches = PlainFolder(common, kTaskBranches);
  const std::string logs = PlainFolder(common, kTaskBranchLogs);
  if (objects.empty() || branches.empty() || logs.empty()) return folders;
  std::optional<RunBranch> branch = TaskBranchOf(ctx, git_dir);
  if (branch) branch = OwnFolders(std::move(*branch), std::string(root), own);
  if (!branch) return folders;
  branch->CommonDir = common;
  branch->GitDir = std::string(git_dir);
  folders.Shown = {{branches, path::Join(root, own, "refs")},
                   {logs, path::Join(root, own, "logs")},
                   {objects, branch->Store},
                   {.At = path::Join(root, own, kSharedStore), .From = objects, .ReadOnly = true}};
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
  if (!written && written.error().Is(os::kErrNotExist)) return TakeObjects(ctx, branch, branch.Tip);
  if (!written) {
    (void)TakeObjects(ctx, branch, branch.Tip);
    return written.error();
  }
  const std::string tip(Trim(*written));
  if (!IsObjectID(tip)) {
    (void)TakeObjects(ctx, branch, branch.Tip);
    return Errorf("the run left {} as a text that is no commit id", branch.Ref);
  }
  if (const Status taken = TakeObjects(ctx, branch, tip); !taken) {
    return Errorf("{} was not moved to {}: {}", branch.Ref, tip.substr(0, 12), taken.error().Message());
  }
  if (tip == branch.Tip) return {};
  const GitResult moved =
      RunGit(ctx, {"-C", Verbatim(branch.CommonDir), "update-ref", "-m", "commit: the agent's run",
                   Verbatim(branch.Ref), Verbatim(tip), Verbatim(branch.Tip)});
  if (!moved.OK())
    return Errorf("{} was not moved to {}: {}", branch.Ref, tip.substr(0, 12), moved.Complaint());
  return {};
}

}  // namespace qv::gitops
