/*
 * Builds the block of instructions that tells an agent which further directories it may write to
 * and how to treat them. The text is put together from fixed paragraphs around one line for each
 * grant, and the git paragraphs depend on the grants and on whether the task may commit. It works
 * on its arguments alone.
 */
#include <algorithm>

#include <fmt/format.h>

#include "context/workspace/workspace.h"

namespace qv::workspace {
namespace {

constexpr std::string_view kIntroduction =
    "## Dependent workspace (writable)\n"
    "These directories are part of your workspace in addition to the repository above. They are dependencies "
    "of it — a change here is often the other half of the task.\n\n";

constexpr std::string_view kRules =
    "\nRules for these directories:\n"
    "- You MAY read, create and edit files in them.\n"
    "- Keep changes minimal and scoped to what this task requires, exactly as in the main repository.\n";

constexpr std::string_view kCommitRules =
    "- Each one is its OWN git repository. If you change files in it, commit them there — on the branch it "
    "is ALREADY on, with a message referencing this task key. Do not create or switch branches: this is "
    "someone's working copy, and the branch it is on is the one they left it on.\n"
    "- NEVER run `git push` in them, never add or change a remote, and never open a pull request. Commits "
    "stay local for a human to review; the autonomous agent does not push or raise PRs for a dependent "
    "repository.\n";

constexpr std::string_view kNoCommitRule =
    "- Each one is its OWN git repository, but this task must NOT commit: leave your changes there as "
    "uncommitted edits, and never push, add a remote, or open a pull request.\n";

constexpr std::string_view kKeepWorkRule =
    "- Never run `git reset --hard`, `git clean -fdx`, `git checkout`, `git stash` or a rebase in them: they "
    "may hold uncommitted work that is not yours.\n";

// Ends without a newline, and so does the whole block.
constexpr std::string_view kReportRule =
    "- In your final message, list every dependent directory you touched and what you changed there, so the "
    "user knows to look outside the pull request.";

}  // namespace

// No grants give an empty string, so that no heading stands over an empty list.
std::string Render(std::span<const Grant> grants, bool may_commit) {
  if (grants.empty()) return {};
  std::string block(kIntroduction);
  for (const Grant& grant : grants) {
    // A repository lib in /src/lib on main reads "- lib — git repository at /src/lib (default
    // branch main)".
    block +=
        fmt::format("- {} — {} at {}", grant.Name, grant.IsGitRepo ? "git repository" : "folder", grant.Path);
    if (grant.IsGitRepo && !grant.Branch.empty()) block += fmt::format(" (default branch {})", grant.Branch);
    block += '\n';
  }
  block += kRules;
  // One repository among the grants is enough to bring in the git rules. With plain folders alone
  // they would make no sense.
  if (std::ranges::any_of(grants, &Grant::IsGitRepo)) {
    block += may_commit ? kCommitRules : kNoCommitRule;
    // Holds whether or not the task may commit, since either kind of task could destroy edits it
    // finds there.
    block += kKeepWorkRule;
  }
  block += kReportRule;
  return block;
}

}  // namespace qv::workspace
