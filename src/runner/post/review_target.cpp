/*
 * Turns the facts about a coding run (branch, base revision, worktree, local or hosted) into
 * prompt text that tells another agent which git commands show the work. One of three describers
 * is picked by where the reader stands, and an empty string from it means that there is nothing to
 * point at, which drops the whole block. The same facts supply a skill's "since" parameter. The
 * branch lookup at the end stands apart and reads the database instead.
 */
#include "runner/post/review_target.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "gitops/names.h"

namespace qv::runner {
namespace {

// Covers local sources too, because the caller tests InPlace before Local. For a hosted source a
// worktree wins over a branch; a local source skips both and is described by its base alone, even
// if it has a branch. Unlike the other two describers, this one has text for each combination,
// down to a source with no fields set.
std::string InPlaceTarget(std::string_view key, const PostActionSource& source) {
  if (!source.Local && !source.Worktree.empty()) {
    return fmt::format(
        "{}'s work is UNCOMMITTED in this checkout: `git status`, `git diff HEAD`, plus the untracked files "
        "status lists. Read it strictly read-only.\n",
        key);
  }
  if (!source.Local && !source.Branch.empty()) {
    if (source.Base.empty()) {
      return fmt::format(
          "This checkout is {}'s branch `{}`. Its changes are the diff from the merge-base with the default "
          "branch to HEAD, plus any uncommitted edits (`git status`, `git diff HEAD`).\n",
          key, source.Branch);
    }
    // `git diff c...HEAD` compares HEAD with its merge-base with `c`, so it shows commits only.
    // Uncommitted edits therefore need their own commands in the text.
    return fmt::format(
        "This checkout is {0}'s branch `{1}`. Its changes are `git diff {2}...HEAD` (`git log {2}..HEAD`) "
        "plus any uncommitted edits (`git status`, `git diff HEAD`); `{2}` is the default-branch commit the "
        "run started from.\n",
        key, source.Branch, source.Base);
  }
  if (source.Base.empty()) {
    return fmt::format(
        "{}'s work is in this checkout: `git status`, `git diff HEAD`, plus the untracked files status "
        "lists. Read it strictly read-only.\n",
        key);
  }
  // `git diff c` with a single revision compares the working tree with that commit, so one command
  // covers commits and uncommitted edits alike. It leaves out untracked files, hence the pointer
  // to `git status`.
  return fmt::format(
      "{0}'s work is in this checkout since commit `{1}` (`git diff {1}`, uncommitted changes included, plus "
      "the untracked files `git status` lists).\n",
      key, source.Base);
}

// The reader has a checkout of its own here, so the work is reachable through a branch or, failing
// that, by the path of the run's worktree. A base without either gives "", since a start revision
// alone doesn't lead to the work.
std::string HostedTarget(std::string_view key, const PostActionSource& source) {
  if (source.Branch.empty()) {
    if (source.Worktree.empty()) return "";
    return fmt::format(
        "{0} left its work UNCOMMITTED in its own checkout `{1}` — this checkout is the default branch and "
        "does not contain it. Read it there strictly read-only (`git -C {1} status`, `git -C {1} diff HEAD`, "
        "plus the untracked files it lists); never edit, stage, commit or switch anything in it.\n",
        key, source.Worktree);
  }
  if (source.Base.empty()) {
    return fmt::format(
        "This checkout is {}'s branch `{}` (detached). Its changes are the diff from the merge-base with the "
        "default branch to HEAD.\n",
        key, source.Branch);
  }
  return fmt::format(
      "This checkout is {0}'s branch `{1}` (detached). Its changes are `git diff {2}...HEAD` (`git log "
      "{2}..HEAD`); `{2}` is the default-branch commit the run started from.\n",
      key, source.Branch, source.Base);
}

// Both texts diff from the base, so without one there is nothing to say, even if the branch is
// known.
std::string LocalTarget(std::string_view key, const PostActionSource& source) {
  if (source.Base.empty()) return "";
  // With the commit flow the branch is ignored: branch `b` and base `c` give `git diff c` on this
  // checkout, where other flows give `git diff c...b`.
  if (source.Branch.empty() || source.Flow == gitops::kFlowCommit) {
    return fmt::format(
        "{0}'s work is in this checkout since commit `{1}` (`git diff {1}`, uncommitted changes included).\n",
        key, source.Base);
  }
  return fmt::format(
      "{0}'s work is on branch `{1}`, which may not be the branch checked out here. Review it read-only — "
      "`git diff {2}...{1}`, `git log {2}..{1}` — and never switch branches.\n",
      key, source.Branch, source.Base);
}

std::string PreexistingList(std::string_view key, const PostActionSource& source) {
  if (!source.Local || source.Preexisting.empty()) return "";
  std::string text = fmt::format(
      "These entries were already uncommitted before {0} started — the user's own edits, not {0}'s work, "
      "even where a commit/patch run folded them into its commit:\n",
      key);
  for (const std::string& entry : source.Preexisting) text += fmt::format("- `{}`\n", entry);
  return text;
}

}  // namespace

std::string ReviewTargetBlock(std::string_view task_key, const PostActionSource& source) {
  // The order matters: a source that is both InPlace and Local must get the in-place text.
  const auto describe = source.InPlace ? InPlaceTarget : source.Local ? LocalTarget : HostedTarget;
  const std::string target = describe(task_key, source);
  // This also drops the list of earlier edits, which would mean nothing without a target to set it
  // against.
  if (target.empty()) return "";
  return "\n## Changes to review\n" + target + PreexistingList(task_key, source);
}

StringMap<std::string> FillSinceParam(StringMap<std::string> params,
                                      std::span<const skills::SkillParam> declared,
                                      const PostActionSource& source) {
  // A hosted source with a base but no branch doesn't count: its work sits uncommitted in another
  // checkout, where a range from the base in the reader's checkout would not show it.
  const bool reachable = !source.Base.empty() && (source.Local || !source.Branch.empty());
  const bool wanted = std::ranges::find(declared, "since", &skills::SkillParam::Name) != declared.end();
  // A blank value counts as missing and is replaced, while a given one such as "v1" stays.
  if (reachable && wanted && IsBlank(FindOr(params, "since"))) params["since"] = source.Base;
  return params;
}

std::string PostActionParentBranch(const Context& ctx, db::Execer& db, int64_t task_id) {
  // PostgreSQL arrays start at 1, so depends_on[1] is the first dependency, the place where
  // CreateSkillChild puts the parent. A run whose branch is NULL fails the starts_with test, so
  // the result is the newest run with a task branch, which need not be the parent's newest run. A
  // NULL git_flow counts as 'branch'.
  constexpr std::string_view kNewestBranch = R"(
      SELECT r.branch FROM tasks child
      JOIN tasks parent ON parent.id = child.depends_on[1]
      JOIN task_runs r ON r.task_id = parent.id
      WHERE child.id = $1 AND child.created_by = 'post_action' AND starts_with(r.branch, $2)
        AND COALESCE(parent.git_flow, 'branch') <> 'untracked'
      ORDER BY r.id DESC LIMIT 1)";
  // A failed query gives "" just as a missing row does, so the caller can't tell them apart.
  return db.QueryOne<std::string>(ctx, kNewestBranch, task_id, gitops::kTaskBranchPrefix).value_or("");
}

}  // namespace qv::runner
