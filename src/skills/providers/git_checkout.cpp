#include "skills/providers/git_checkout.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/proc/proc.h"
#include "skills/bundle/files.h"
#include "skills/format/skill.h"

namespace qv::skills {
namespace {

constexpr Duration kGitTimeout = 180s;

}  // namespace

Result<std::string> RunLibraryGit(const Context& ctx, std::string_view checkout, const gitops::Args& args) {
  proc::Env env = proc::Env::Current();
  // The libraries may lie inside another checkout, which git would take in place of a missing or broken one.
  if (!checkout.empty()) env.Set("GIT_DIR", ".git");
  gitops::GitResult result =
      gitops::RunGit(ctx.WithTimeout(kGitTimeout), args, {.WorkDir = std::string(checkout), .Env = env});
  if (result.OK()) return std::move(result.Stdout);
  const Error cause = result.Err.value_or(Errorf("exit status {}", result.ExitCode));
  return Errorf("git {}: {}: {}", args.front().Text, cause,
                Trim(result.Stdout + (result.Err ? "" : result.Stderr)));
}

Result<std::string> FetchedTip(const Context& ctx, std::string_view checkout) {
  return Trim(TRY(RunLibraryGit(ctx, checkout, {"rev-parse", "FETCH_HEAD"})));
}

Result<std::vector<std::string>> ListTree(const Context& ctx, std::string_view checkout,
                                          std::string_view commit) {
  const std::string listing = TRY(RunLibraryGit(ctx, checkout, {"ls-tree", "-r", "-z", commit}));
  std::vector<std::string> files;
  for (const std::string& line : gitops::SplitNul(listing)) {
    // A submodule is listed too, but is only ever an empty folder here.
    const auto [object, name, found] = Cut(line, "\t");
    if (object.contains(" blob ")) files.emplace_back(name);
  }
  return files;
}

Result<CommittedSkill> ReadCommittedSkill(const Context& ctx, std::string_view checkout,
                                          std::string_view commit, const std::vector<std::string>& tree,
                                          std::string_view folder) {
  const std::string prefix = folder.empty() ? "" : fmt::format("{}/", folder);
  CommittedSkill skill;
  for (const std::string& file : tree) {
    const std::optional<std::string_view> name = CutPrefix(file, prefix);
    if (!name || IsHiddenPath(*name)) continue;
    std::optional<std::string> content;
    if (skill.Files.size() < kMaxSkillFiles) {
      content = RunLibraryGit(ctx, checkout, {"show", fmt::format("{}:{}", commit, file)}).Optional();
    }
    if (content) {
      skill.Files.emplace(*name, *std::move(content));
    } else {
      skill.Unread.emplace_back(*name);
    }
  }
  TRY(ctx.Check());
  if (!skill.Files.contains(kSkillFile)) return Error("the skill is gone at the fetched tip");
  return skill;
}

}  // namespace qv::skills
