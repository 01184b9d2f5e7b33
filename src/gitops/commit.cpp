/*
 * Turns what a run left uncommitted in a checkout into a commit, and adds a trailer to the last
 * commit's message. Both ways of committing stage first and stop with false when the index holds
 * no change; they differ in whose identity git is given, the agent's at once or the checkout's own
 * with the agent's as fallback. The Ensure forms wrap them for callers that need no error: they
 * log it and return false. State passes between the steps through the repository's index, so
 * staging has to come before the commit.
 */
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/text.h"
#include "gitops/embedded.h"
#include "gitops/identity.h"
#include "gitops/ops.h"

namespace qv::gitops {
namespace {

// Stages everything but the embedded repositories and tells whether the index then holds a change to commit.
// Git names each path that it stages, so only when it names none does a second look tell whether something
// was staged before.
Result<bool> StagePending(const Context& ctx, const Ops& ops, std::string_view checkout) {
  const std::vector<std::string> embedded = TRY(EmbeddedRepositories(ctx, ops, checkout));
  const GitResult added = ops.RunIn(ctx, checkout, StageAllBut({"--verbose"}, embedded));
  if (!added.OK()) return Errorf("git add -A failed: {}", added.Message());
  if (!IsBlank(added.Stdout)) return true;
  const GitResult staged = ops.RunIn(ctx, checkout, {"diff", "--cached", "--quiet"});
  // With --quiet, git diff exits with 1 when there are differences and 0 when there are none;
  // another code means that the command itself failed, which must not pass for "nothing staged".
  if (staged.ExitCode == 0 || staged.ExitCode == 1) return staged.ExitCode == 1;
  return Errorf("git diff --cached failed: {}", staged.Message());
}

// The status may list what cannot be staged, such as a submodule with untracked content.
bool NothingToCommit(const GitResult& commit) {
  return ContainsAnyOf(commit.Stdout + '\n' + commit.Stderr,
                       {"nothing to commit", "nothing added to commit", "no changes added to commit"});
}

// False, not an error, when git refused only because there was nothing to commit.
Result<bool> Committed(const GitResult& commit) {
  if (commit.OK() || NothingToCommit(commit)) return commit.OK();
  return Errorf("git commit failed: {}", commit.Message());
}

}  // namespace

Result<bool> Ops::CommitPending(const Context& ctx, std::string_view checkout, std::string_view task_key,
                                std::string_view title) const {
  if (!TRY(StagePending(ctx, *this, checkout))) return false;
  Log.Info("Uncommitted changes detected — committing");
  return Committed(
      RunIn(ctx, checkout,
            WithoutUpkeep(AsAgent(*this, {"commit", "--quiet", "-m", AgentCommitMessage(task_key, title)}))));
}

bool Ops::EnsureCommitted(const Context& ctx, std::string_view checkout, std::string_view task_key,
                          std::string_view title) const {
  const Result<bool> committed = CommitPending(ctx, checkout, task_key, title);
  if (!committed) {
    Log.Error("commit failed", {{"path", checkout}, {"task", task_key}, {"err", committed.error()}});
  }
  return committed.value_or(false);
}

Result<bool> Ops::CommitPendingLocal(const Context& ctx, std::string_view checkout,
                                     std::string_view message) const {
  if (!TRY(StagePending(ctx, *this, checkout))) return false;
  Log.Info("Uncommitted changes detected — committing (local repo identity)");

  // A message that is blank after trimming, such as " \n", becomes "Agent changes".
  const Args commit{"commit", "--quiet", "-m", Verbatim(Or(Trim(message), "Agent changes"))};
  const GitResult own = RunIn(ctx, checkout, commit);
  // Only a missing identity leads to the second try; another failure, a hook's refusal for one, is
  // returned as it is. What was staged is still in the index, so the retry needs no new staging.
  if (NothingToCommit(own) || !LacksIdentity(own)) return Committed(own);
  Log.Warn("Local repo has no git identity configured — committing as the agent",
           {{"root", checkout}, {"email", GitUserEmail}});
  return Committed(RunIn(ctx, checkout, AsAgent(*this, commit)));
}

bool Ops::EnsureCommittedLocal(const Context& ctx, std::string_view checkout,
                               std::string_view message) const {
  const Result<bool> committed = CommitPendingLocal(ctx, checkout, message);
  if (!committed) Log.Error("local commit failed", {{"root", checkout}, {"err", committed.error()}});
  return committed.value_or(false);
}

Status Ops::AppendCommitTrailer(const Context& ctx, std::string_view checkout, std::string_view trailer,
                                Identity identity) const {
  const GitResult last = RunIn(ctx, checkout, {"log", "-1", "--format=%B"});
  if (!last.OK()) return Errorf("git log failed: {}", last.Message());
  // The trailer is looked for anywhere in the message, so a repeated call with the same one leaves
  // the commit and its id alone.
  if (last.Stdout.contains(trailer)) return {};

  // Trailing line feeds go first, so that one blank line sets the trailer apart: "Fix\n" and "K:
  // v" give "Fix\n\nK: v".
  const std::string message = fmt::format("{}\n\n{}", TrimRight(last.Stdout, "\n"), trailer);
  // Amending records the index as well, so changes staged by now join the commit. Without
  // --allow-empty git would refuse to amend a commit that changes nothing against its parent.
  const Args amend{"commit", "--amend", "--no-verify", "--allow-empty", "-m", Verbatim(message)};
  const bool own_identity = identity == Identity::kCheckout;
  GitResult amended = RunIn(ctx, checkout, own_identity ? amend : AsAgent(*this, amend));
  if (own_identity && LacksIdentity(amended)) amended = RunIn(ctx, checkout, AsAgent(*this, amend));
  if (!amended.OK()) return Errorf("git commit --amend failed: {}", amended.Message());
  return {};
}

}  // namespace qv::gitops
