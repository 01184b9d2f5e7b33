#include "gitops/embedded.h"

#include <optional>
#include <utility>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/leftovers.h"
#include "gitops/ops.h"
#include "gitops/run_boundary/result_folders.h"
#include "gitops/run_boundary/run_boundary.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

constexpr std::string_view kGitlinkMode = "160000 ";
constexpr std::string_view kUntrackedTag = "? ";

// Whether `name`, its names separated by "/", is a folder below `checkout` reached through no link.
bool ReachedWithoutALink(std::string_view checkout, std::string_view name) {
  std::string at(checkout);
  for (const std::string_view part : Split(name, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
    at = path::Join(at, part);
    const auto info = os::Lstat(at);
    if (!info || !info->IsDir()) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> EmbeddedRepositories(const Context& ctx, const Ops& git,
                                                      std::string_view checkout) {
  // The index and the untracked files in one listing, each entry behind its tag: "? " for an untracked
  // file, another letter and a blank for an entry of the index, since a name alone could read as an entry.
  const GitResult listed =
      git.RunAt(ctx, checkout, {"ls-files", "-t", "--stage", "--others", "--exclude-standard", "-z"});
  if (!listed.OK()) return Errorf("git ls-files failed: {}", listed.Message());

  std::vector<std::string> embedded;
  for (std::string& tagged : SplitNul(listed.Stdout)) {
    if (tagged.size() < 2 || tagged[1] != ' ') continue;
    if (tagged.starts_with(kUntrackedTag)) {
      // Git lists an untracked repository as its folder and does not look inside.
      if (tagged.ends_with('/')) embedded.push_back(tagged.substr(kUntrackedTag.size()));
      continue;
    }
    // An entry of the index is its mode, its object, its stage, a tab and its path.
    const std::string_view entry = std::string_view(tagged).substr(2);
    if (!entry.starts_with(kGitlinkMode)) continue;
    if (const size_t tab = entry.find('\t'); tab != std::string_view::npos)
      embedded.emplace_back(entry.substr(tab + 1));
  }
  return embedded;
}

std::vector<Leftover> MoveEmbeddedOut(const Context& ctx, const Ops& git, std::string_view checkout,
                                      const std::vector<std::string>& before, std::string_view into) {
  std::vector<Leftover> moved;
  const auto embedded = EmbeddedRepositories(ctx, git, checkout);
  if (!embedded) return moved;
  // The run may write its result folder, in which `into` lies, as well as `into`: made once it is needed.
  std::optional<Status> made;
  for (const std::string& listed : *embedded) {
    if (Contains(before, listed)) continue;
    const std::string name(TrimSuffix(listed, "/"));
    const std::string folder = path::Join(checkout, name);
    // Only a folder that holds a git folder of its own, reached through no link: an index entry may name
    // one through a link that the run made, to a repository that lies elsewhere.
    if (!ReachedWithoutALink(checkout, name) || !os::Lstat(path::Join(folder, kDotGit))) continue;
    Leftover& left = moved.emplace_back(Leftover{.Name = name});
    const Status out = [&]() -> Status {
      if (!made) made = MakeResultFolder(path::Dir(into), path::Base(into), os::kPublicDir);
      TRY(*made);
      Place place = TRY(PlaceToKeep(into, name, os::kPublicDir));
      if (const Status renamed = os::Rename(folder, place.Path); !renamed) {
        RemoveEmptyFolders(place.Made);
        return renamed;
      }
      left.KeptAs = std::move(place.Path);
      // A submodule's empty folder is how git leaves one that is not checked out.
      if (!listed.ends_with('/')) TRY(os::MkdirAll(folder));
      return {};
    }();
    if (!out) {
      left.Outcome = Leftover::Fate::kNotMoved;
      left.Failure = out.error();
    }
  }
  return moved;
}

Args StageAllBut(const Args& options, const std::vector<std::string>& embedded) {
  Args args{"add", "-A"};
  AppendAll(args, options);
  if (embedded.empty()) return args;
  args.emplace_back("--");
  // Only paths that leave something out stage everything else.
  for (const std::string& name : embedded) args.push_back(Verbatim(":(top,exclude,literal)" + name));
  return args;
}

}  // namespace qv::gitops
