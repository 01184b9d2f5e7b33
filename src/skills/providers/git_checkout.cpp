#include "skills/providers/git_checkout.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "gitops/hardening.h"
#include "platform/proc/proc.h"
#include "skills/bundle/files.h"
#include "skills/format/skill.h"

namespace qv::skills {
namespace {

constexpr Duration kGitTimeout = 180s;

}  // namespace

Result<std::string> RunLibraryGit(const Context& ctx, std::string_view checkout, const gitops::Args& args) {
  proc::Env env = gitops::GitEnvironment();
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

Result<std::vector<TreeFile>> ListTree(const Context& ctx, std::string_view checkout,
                                       std::string_view commit) {
  const std::string listing = TRY(RunLibraryGit(ctx, checkout, {"ls-tree", "-r", "-l", "-z", commit}));
  std::vector<TreeFile> files;
  for (const std::string& line : gitops::SplitNul(listing)) {
    // A submodule is listed too, but is only ever an empty folder here.
    const auto [object, name, found] = Cut(line, "\t");
    const std::vector<std::string_view> facts = Fields(object);  // Mode, type, id and size.
    if (facts.size() != 4 || facts[1] != "blob") continue;
    files.push_back({std::string(name), std::string(facts[2]), ParseInt(facts[3]).value_or(0)});
  }
  return files;
}

Result<CommittedSkill> ReadCommittedSkill(const Context& ctx, std::string_view checkout,
                                          const std::vector<TreeFile>& tree, std::string_view folder) {
  const std::string prefix = folder.empty() ? "" : fmt::format("{}/", folder);
  CommittedSkill skill;
  int64_t room = kMaxScannedBytes;
  for (const TreeFile& file : tree) {
    const std::optional<std::string_view> name = CutPrefix(file.Path, prefix);
    if (!name || IsHiddenPath(*name)) continue;
    std::optional<std::string> content;
    if (skill.Files.size() < kMaxSkillFiles && file.Size <= room) {
      // By id: git would take a path such as "a..HEAD" for a range of commits.
      content = RunLibraryGit(ctx, checkout, {"cat-file", "blob", file.Blob}).Optional();
      room -= file.Size;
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
