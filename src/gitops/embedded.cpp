#include "gitops/embedded.h"

#include <utility>

#include "base/collections.h"
#include "gitops/ops.h"

namespace qv::gitops {
namespace {

constexpr std::string_view kGitlinkMode = "160000 ";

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
