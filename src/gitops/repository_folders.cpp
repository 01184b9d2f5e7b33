#include "gitops/repository_folders.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/config_sources.h"
#include "gitops/git.h"
#include "gitops/hardening.h"
#include "gitops/pinned_folders.h"
#include "gitops/run_boundary/run_boundary.h"
#include "os/elevation.h"
#include "os/fs.h"
#include "os/system.h"

namespace qv::gitops {
namespace {

// Whether `head` is a HEAD as git writes one, a symbolic ref below "refs/" or an object id, which every git
// takes for one. Git reads any other by rules of its own (its own white space, only the first bytes), and
// where it refuses a ".git" folder's HEAD it looks for the repository further up.
bool ValidHead(std::string_view head) {
  return head.starts_with("ref: refs/") || IsObjectID(TrimSuffix(head, "\n"));
}

// Git takes a folder for a git folder only where it may enter its objects and its refs, and otherwise looks
// further up.
bool GitMayEnter(const std::string& common) {
  return os::IsSearchableDir(path::Join(common, "objects")) &&
         os::IsSearchableDir(path::Join(common, "refs"));
}

// Whether a line of a configuration file says "`key` = `value`", as git writes it, give or take white space.
bool Says(std::string_view line, std::string_view key, std::string_view value) {
  const std::optional<std::string_view> rest = CutPrefix(Trim(line), key);
  if (!rest) return false;
  const std::optional<std::string_view> set = CutPrefix(TrimLeft(*rest), "=");
  return set && Trim(*set) == value;
}

// Whether every git takes the repository's format. Git refuses a repository of a later format than its own,
// and one that needs an extension that it does not know, both of which differ from one git to another. It
// reads the format from the repository's own configuration file alone: where the file's text names no
// extension, and "repositoryformatversion" only as "repositoryformatversion = 0", as git writes it, the
// format is the first, which every git takes. Any other is left to git.
bool EveryGitTakesTheFormat(const ConfigSources& sources) {
  const std::string text = ToLower(sources.Configuration());
  return !text.contains("extensions") && std::ranges::all_of(Lines(text), [](std::string_view line) {
    return !line.contains("repositoryformatversion") || Says(line, "repositoryformatversion", "0");
  });
}

// Whether git finds the working tree where it found the repository. It takes whether there is one, and where,
// from "core.bare" and "core.worktree" of the repository's own configuration file alone, not of the files
// that it includes nor of the operator's: always for a checkout's ".git" folder, and for a worktree's only
// under "extensions.worktreeConfig", where the worktree's "config.worktree" counts too. Told from the file's
// text, which could set neither where it names no work tree and says "bare" only as "bare = false"; any other
// is left to git.
bool LeavesTheWorkingTree(const ConfigSources& sources) {
  const std::string text = ToLower(sources.Configuration());
  if (sources.GitDir() != sources.CommonDir()) return !text.contains("worktreeconfig");
  return !text.contains("worktree") && std::ranges::all_of(Lines(text), [](std::string_view line) {
    return !line.contains("bare") || Says(line, "bare", "false");
  });
}

// Git refuses a repository whose checkout, ".git" or git folder is another user's, unless the operator's
// configuration trusts it. On Windows, where OwnedByProcessUser takes every file for the user's, git still
// refuses a repository of another owner, by rules of its own: there the owner is left to git.
bool OwnedByTheUser(const std::string& top, const std::string& own) {
  if (os::kWindows) return false;
  return os::OwnedByProcessUser(top) && os::OwnedByProcessUser(path::Join(top, kDotGit)) &&
         os::OwnedByProcessUser(own);
}

// What the pin or the files tell of a checkout's repository.
struct Told {
  RepositoryFolders Folders;
  // The top of its working tree, where they tell that too.
  std::optional<std::string> Top;
};

// What git would answer, where the pin or the files tell it; nullopt where only git can. A bare repository
// is left to git, which may be set to refuse one that it is not pointed at.
std::optional<Result<Told>> Known(std::string_view checkout, const proc::Env& env) {
  if (env.Has("GIT_DIR")) return std::nullopt;
  proc::Env pinned;
  if (const Result<std::optional<Duration>> pin = ApplyPin(checkout, pinned); !pin) return pin.error();
  if (pinned.Has("GIT_DIR")) {
    // Git prints the folders that it is told as they stand, and the pin noted them and the working tree with
    // their links resolved.
    std::string common = pinned.Get("GIT_COMMON_DIR");
    return Told{.Folders = {.Common = common, .Own = pinned.Get("GIT_DIR"), .CommonNamed = common},
                .Top = pinned.Get("GIT_WORK_TREE")};
  }
  const std::optional<ConfigSources> sources = ConfigSources::Look(checkout, GitEnvironment(env));
  if (!sources || sources->Bare() || !EveryGitTakesTheFormat(*sources) || !ValidHead(sources->Head()) ||
      !GitMayEnter(sources->CommonDir()))
    return std::nullopt;
  const bool linked = sources->GitDir() != sources->CommonDir();
  const bool leaves = LeavesTheWorkingTree(*sources);
  // A checkout whose working tree lies elsewhere has its folders printed from there.
  if (!linked && !leaves) return std::nullopt;
  Result<std::string> top = os::RealPath(checkout);
  Result<std::string> common = os::RealPath(sources->CommonDir());
  Result<std::string> own = os::RealPath(sources->GitDir());
  if (!top || !common || !own || !OwnedByTheUser(*top, *own)) return std::nullopt;
  // A worktree's common folder is what its "commondir" names, which git resolves.
  std::string named = linked ? *common : sources->CommonDir();
  Told told{
      .Folders = {.Common = std::move(*common), .Own = std::move(*own), .CommonNamed = std::move(named)}};
  // Git names the working tree by the folder that it started in, its links resolved.
  if (leaves) told.Top = std::move(*top);
  return told;
}

// Git's own answer, and with `top` the top of the working tree too, which git refuses to name where there is
// none.
Result<WorkingTree> AskGit(const Context& ctx, std::string_view checkout, const proc::Env& env, bool top) {
  Args args{"-C", Verbatim(checkout), "rev-parse", "--git-common-dir", "--path-format=absolute"};
  if (top) args.emplace_back("--show-toplevel");
  AppendAll(args, Args{"--git-common-dir", "--git-dir"});
  const GitResult asked = RunGit(ctx, args, {.Env = env});
  if (!asked.OK()) return asked.Failure();
  const std::string answer = asked.Answer();
  std::vector<std::string_view> lines = Split(answer, "\n");
  if (lines.size() != (top ? 4 : 3)) return Errorf("git named no git folders: {}", Quoted(answer));
  WorkingTree tree;
  if (top) {
    tree.Top = path::Clean(lines[1]);
    lines.erase(lines.begin() + 1);
  }
  const std::string_view named = lines[0];
  tree.Folders = {.Common = path::Clean(lines[1]),
                  .Own = path::Clean(lines[2]),
                  .CommonNamed = path::IsAbs(named) ? path::Clean(named) : path::Join(checkout, named)};
  return tree;
}

}  // namespace

Result<RepositoryFolders> FindRepositoryFolders(const Context& ctx, std::string_view checkout,
                                                const proc::Env& env) {
  if (checkout.empty()) return Error(kErrNoCheckout);
  if (std::optional<Result<Told>> known = Known(checkout, env)) return TRY(std::move(*known)).Folders;
  return TRY(AskGit(ctx, checkout, env, /*top=*/false)).Folders;
}

Result<WorkingTree> FindWorkingTree(const Context& ctx, std::string_view checkout, const proc::Env& env) {
  if (checkout.empty()) return Error(kErrNoCheckout);
  if (std::optional<Result<Told>> known = Known(checkout, env)) {
    Told told = TRY(std::move(*known));
    if (told.Top) return WorkingTree{.Top = std::move(*told.Top), .Folders = std::move(told.Folders)};
  }
  return AskGit(ctx, checkout, env, /*top=*/true);
}

Result<std::string> FindObjectStore(const Context& ctx, std::string_view checkout, const proc::Env& env) {
  if (checkout.empty()) return Error(kErrNoCheckout);
  if (!env.Has("GIT_OBJECT_DIRECTORY")) {
    if (std::optional<Result<Told>> known = Known(checkout, env)) {
      const Told told = TRY(std::move(*known));
      std::string objects = path::Join(told.Folders.Common, "objects");
      if (const auto info = os::Lstat(objects); info && info->IsDir()) return objects;
    }
  }
  const GitResult asked =
      RunGit(ctx, {"-C", Verbatim(checkout), "rev-parse", "--path-format=absolute", "--git-path", "objects"},
             {.Env = env});
  if (!asked.OK()) return asked.Failure();
  return asked.Answer();
}

}  // namespace qv::gitops
