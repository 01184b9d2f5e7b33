/*
 * Pushes a task's branch and opens its pull request once the push has gone through. PushBranch
 * reads the remote's tip, checks that the checkout knows it, and hands the same tip to git as a
 * lease, so that a branch that moves in between makes the push fail.
 */
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/text.h"
#include "gitops/ops.h"
#include "gitops/remote_tips.h"
#include "gitops/run_boundary/held_remotes.h"

namespace qv::gitops {

Status Ops::PushBranch(const Context& ctx, std::string_view checkout, std::string_view branch) const {
  if (IsBlank(branch)) return Error("no branch to push");
  const std::string ref = fmt::format("refs/heads/{}", branch);
  const std::string remote = RemoteOf(checkout);
  const GitResult listed = RunIn(ctx, checkout, {"ls-remote", remote, ref});
  if (!listed.OK()) return Errorf("git ls-remote failed: {}", listed.Message());
  // ls-remote matches the end of ref names, so the listing may also hold
  // "refs/heads/x/refs/heads/agent/ab-1".
  const std::string tip = RemoteTip(listed.Stdout, ref);

  const std::string git_dir = CommonDir(ctx, checkout);
  const UnseenTips unseen(git_dir);
  const auto has_seen_tip = [&] {
    // A recorded tip may have come by a mere fetch, so the branch must contain it. Without a git
    // folder the record cannot be read, and the same strict test holds.
    if (git_dir.empty() || unseen.Has(tip)) {
      return RunIn(ctx, checkout, {"merge-base", "--is-ancestor", tip, ref}).OK();
    }
    // After an amend the old tip is no ancestor any more, but its object is still here.
    return RunIn(ctx, checkout, {"cat-file", "-e", tip + "^{commit}"}).OK();
  };
  if (!tip.empty() && !has_seen_tip()) {
    // An ended context fails the check above too, and must not be reported as an unknown commit.
    TRY(ctx.Check().Wrap("git push failed"));
    return Errorf("origin's {} is at {}, a commit this checkout has never seen — refusing to overwrite it",
                  branch, tip.substr(0, 12));
  }

  // Without a tip the lease demands that the branch does not exist.
  const Arg lease = Verbatim(fmt::format("--force-with-lease={}:{}", ref, tip));
  const GitResult pushed = RunIn(ctx, checkout, {"push", lease, remote, ref + ":" + ref});
  if (!pushed.OK()) return Errorf("git push failed: {}", pushed.Message());
  if (!tip.empty()) unseen.Remove(tip);
  Log.Info("pushed", {{"branch", branch}, {"remote", remote}});
  return {};
}

Result<std::string> Ops::PushAndCreatePR(const Context& ctx, const PRRequest& request) const {
  if (IsLocalProvider(request.Provider)) {
    Log.Error("create_gitea_pr called for a local repo — refusing to push");
    return Error("refusing to push a local repository through the remote PR lane");
  }
  if (const Status pushed = PushBranch(ctx, request.WorktreePath, request.BranchName); !pushed) {
    Log.Error("git push failed", {{"branch", request.BranchName}, {"err", pushed.error()}});
    return pushed.error();
  }
  const std::string provider = DetectProvider(request.RemoteURL(), request.Provider);
  return OpenPullRequest(ctx, ResolveToken(provider, request.GiteaToken), request);
}

}  // namespace qv::gitops
