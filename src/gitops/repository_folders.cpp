#include "gitops/repository_folders.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "gitops/config_sources.h"
#include "gitops/git.h"
#include "gitops/hardening.h"
#include "gitops/pinned_folders.h"
#include "os/fs.h"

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

// What git would answer, where the pin or the files tell it; nullopt where only git can. A bare repository
// is left to git, which may be set to refuse one that it is not pointed at.
std::optional<Result<RepositoryFolders>> Known(std::string_view checkout, const proc::Env& env) {
  if (env.Has("GIT_DIR")) return std::nullopt;
  proc::Env pinned;
  if (const Result<std::optional<Duration>> pin = ApplyPin(checkout, pinned); !pin) return pin.error();
  if (pinned.Has("GIT_DIR")) {
    // Git prints the folders that it is told as they stand, and the pin noted them with their links resolved.
    std::string common = pinned.Get("GIT_COMMON_DIR");
    return RepositoryFolders{.Common = common, .Own = pinned.Get("GIT_DIR"), .CommonNamed = common};
  }
  const std::optional<ConfigSources> sources = ConfigSources::Look(checkout, GitEnvironment(env));
  if (!sources || sources->Bare() || !ValidHead(sources->Head()) || !GitMayEnter(sources->CommonDir()))
    return std::nullopt;
  Result<std::string> common = os::RealPath(sources->CommonDir());
  Result<std::string> own = os::RealPath(sources->GitDir());
  if (!common || !own) return std::nullopt;
  // A worktree's common folder is what its "commondir" names, which git resolves.
  std::string named = sources->GitDir() == sources->CommonDir() ? sources->CommonDir() : *common;
  return RepositoryFolders{
      .Common = std::move(*common), .Own = std::move(*own), .CommonNamed = std::move(named)};
}

}  // namespace

Result<RepositoryFolders> FindRepositoryFolders(const Context& ctx, std::string_view checkout,
                                                const proc::Env& env) {
  if (checkout.empty()) return Error(kErrNoCheckout);
  if (std::optional<Result<RepositoryFolders>> known = Known(checkout, env)) return std::move(*known);
  const GitResult asked = RunGit(ctx,
                                 {"-C", Verbatim(checkout), "rev-parse", "--git-common-dir",
                                  "--path-format=absolute", "--git-common-dir", "--git-dir"},
                                 {.Env = env});
  if (!asked.OK()) return asked.Failure();
  const std::string answer = asked.Answer();
  const std::vector<std::string_view> lines = Split(answer, "\n");
  if (lines.size() != 3) return Errorf("git named no git folders: {}", Quoted(answer));
  const std::string_view named = lines[0];
  return RepositoryFolders{
      .Common = path::Clean(lines[1]),
      .Own = path::Clean(lines[2]),
      .CommonNamed = path::IsAbs(named) ? path::Clean(named) : path::Join(checkout, named)};
}

Result<std::string> FindObjectStore(const Context& ctx, std::string_view checkout, const proc::Env& env) {
  if (checkout.empty()) return Error(kErrNoCheckout);
  if (!env.Has("GIT_OBJECT_DIRECTORY")) {
    if (std::optional<Result<RepositoryFolders>> known = Known(checkout, env)) {
      const RepositoryFolders folders = TRY(std::move(*known));
      std::string objects = path::Join(folders.Common, "objects");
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
