#include "gitops/embedded.h"

#include <utility>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/leftovers.h"
#include "gitops/ops.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

constexpr std::string_view kGitlinkMode = "160000 ";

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
  const GitResult staged = git.RunAt(ctx, checkout, {"ls-files", "--stage", "-z"});
  if (!staged.OK()) return Errorf("git ls-files --stage failed: {}", staged.Message());
  const GitResult untracked = git.RunAt(ctx, checkout, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!untracked.OK()) return Errorf("git ls-files --others failed: {}", untracked.Message());

  std::vector<std::string> embedded;
  // Each entry is its mode, its object, its stage, a tab and its path.
  for (const std::string& entry : SplitNul(staged.Stdout)) {
    if (!entry.starts_with(kGitlinkMode)) continue;
    if (const size_t tab = entry.find('\t'); tab != std::string::npos)
      embedded.push_back(entry.substr(tab + 1));
  }
  // Git lists an untracked repository as its folder and does not look inside.
  for (std::string& name : SplitNul(untracked.Stdout)) {
    if (name.ends_with('/')) embedded.push_back(std::move(name));
  }
  return embedded;
}

std::vector<Leftover> MoveEmbeddedOut(const Context& ctx, const Ops& git, std::string_view checkout,
                                      const std::vector<std::string>& before, std::string_view into) {
  std::vector<Leftover> moved;
  const auto embedded = EmbeddedRepositories(ctx, git, checkout);
  if (!embedded) return moved;
  for (const std::string& listed : *embedded) {
    if (Contains(before, listed)) continue;
    const std::string name(TrimSuffix(listed, "/"));
    const std::string folder = path::Join(checkout, name);
    // Only a folder that holds a git folder of its own, reached through no link: an index entry may name
    // one through a link that the run made, to a repository that lies elsewhere.
    if (!ReachedWithoutALink(checkout, name) || !os::Lstat(path::Join(folder, ".git"))) continue;
    Leftover& left = moved.emplace_back(Leftover{.Name = name, .KeptAs = path::Join(into, name)});
    const Status out = [&]() -> Status {
      if (os::Lstat(left.KeptAs)) left.KeptAs = path::Join(into, "from-checkout", name);
      TRY(os::MkdirAll(path::Dir(left.KeptAs)));
      TRY(os::Rename(folder, left.KeptAs));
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
