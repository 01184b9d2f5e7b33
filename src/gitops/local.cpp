/*
 * Runs a task's git work directly in a user's local checkout instead of a separate clone.
 * SetupLocalRepo validates the folder and picks the branch by git flow; after the run,
 * PushLocalBranchAndPR can deliver the branch, RestoreLocalBranch goes back to the earlier one and
 * DropUnusedLocalBranch deletes a branch that gained no commits. Setup and pull report failures to
 * the caller, while restoring and dropping only log them, and delivery turns them into a note.
 * Nothing is cached here: each call asks git again for the state of the checkout.
 */
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/text.h"
#include "base/url.h"
#include "gitops/ops.h"
#include "os/fs.h"
#include "platform/endpoints.h"

namespace qv::gitops {
namespace {

// Bounds the push error in the delivery note only; the log entry gets the error uncut.
constexpr size_t kPushErrorLimit = 300;

// Starts with a full stop because AssertLocalGitRepo appends it straight to a finished message.
constexpr std::string_view kPrivacyDenialHint =
    ". macOS denied the worker access to this folder: grant Quorvantelisk Full Disk Access (or Files and "
    "Folders → Documents) in System Settings → Privacy & Security and restart it. A locally rebuilt, "
    "ad-hoc-signed app loses that grant on every build; the signed app in /Applications keeps it";

Result<std::string> LocalCheckout(const Context& ctx, const Ops& ops, std::string_view local_root) {
  const std::string root = TRY(ResolveLocalRoot(local_root));
  TRY(ops.AssertLocalGitRepo(ctx, root));
  return root;
}

// Only logs. The changes stay in the working tree, and a resumed run is not reported at all.
void NotePendingChanges(const Context& ctx, const Ops& ops, std::string_view root,
                        const CheckoutRequest& request) {
  if (request.Resume) return;
  if (const size_t entries = ops.PendingChanges(ctx, root).size(); entries > 0) {
    ops.Log.Info("Local repo has uncommitted changes — carrying them into this run's commit",
                 {{"root", root}, {"flow", request.GitFlow}, {"entries", entries}});
  }
}

// Creates the task branch or switches to it. Uncommitted changes are accepted in the patch flow,
// on a resumed run, or when the task branch is already checked out; otherwise a dirty tree is
// refused before git moves anything, since a checkout would take those changes along to the task
// branch.
Result<Checkout> EnterTaskBranch(const Context& ctx, const Ops& ops, const std::string& root,
                                 std::string_view current, const CheckoutRequest& request) {
  const std::string branch = BranchName(request.WorktreeKey);
  const bool exists = ops.HasRevision(ctx, root, branch);
  const bool already_there = exists && current == branch;
  if (request.GitFlow == kFlowPatch) {
    NotePendingChanges(ctx, ops, root, request);
  } else if (!already_there && !request.Resume && !ops.PendingChanges(ctx, root).empty()) {
    return Errorf(
        "Local repo {} has uncommitted changes. Commit or stash them first, or use the "
        "'Untracked changes' git flow.",
        root);
  }

  if (!exists) {
    // No start point is given, so the new branch begins at whatever commit is checked out now.
    const GitResult created = ops.RunAt(ctx, root, {"checkout", "-b", branch});
    if (!created.OK()) {
      return Errorf("git checkout -b {} failed in {}: {}", branch, root, created.Complaint());
    }
  } else if (!already_there) {
    // The trailing "--" makes git read the name as a branch even if a file has the same name.
    const GitResult resumed = ops.RunAt(ctx, root, {"checkout", branch, "--"});
    if (!resumed.OK()) return Errorf("git checkout {} failed in {}: {}", branch, root, resumed.Complaint());
  }
  ops.Log.Info(exists ? "Local repo ready (resumed branch)" : "Local repo ready",
               {{"root", root}, {"branch", branch}});
  // Created is true only if this call made the branch, not when an existing one was resumed.
  return Checkout{.Path = root, .Branch = branch, .Created = !exists};
}

// CloneURL has to be set first, because the provider and the Gitea address are both derived from
// it. For other providers GiteaURL is cleared, so a value the caller left there does not survive.
void AddressOrigin(PRRequest& request, std::string_view origin) {
  request.CloneURL = HttpsFromSCP(origin);
  request.Provider = DetectProvider(request.CloneURL, "");
  const auto parsed = url::Parse(request.CloneURL);
  const bool on_gitea = request.Provider == kProviderGitea && parsed && !parsed->Host.empty();
  request.GiteaURL = on_gitea ? parsed->Origin() : "";
}

// Any provider other than GitHub and Azure falls through to the configured Gitea host.
std::string GlobalTokenHost(const Ops& ops, std::string_view provider) {
  if (provider == kProviderGitHub) return std::string(endpoints::kGitHubHost);
  if (provider == kProviderAzure) return Or(HostOf(ops.AzureURL), endpoints::kAzureDevOpsHost);
  return HostOf(ops.GiteaURL);
}

// A global token never leaves for a host that it was not configured for.
Result<std::string> LocalRemoteToken(const Ops& ops, const PRRequest& request) {
  // The repository's own token wins whatever the provider, and without the host comparison below.
  if (!request.GiteaToken.empty()) return request.GiteaToken;
  const std::string host = HostOf(request.CloneURL);
  // Must come before the comparison: an empty host would equal an empty configured host and let
  // the global token through.
  if (host.empty()) return Error("origin has no recognisable host");
  // The provider alone is not enough. If GiteaURL points at git.example.org and origin at
  // code.example.org, both are Gitea, yet the token is withheld.
  if (host != GlobalTokenHost(ops, request.Provider)) {
    return Errorf(
        "the repository has no token of its own and the global {} token is configured for a different host "
        "than {}",
        request.Provider, host);
  }
  std::string token = ops.ResolveToken(request.Provider, "");
  if (token.empty()) return Errorf("no {} token is configured", request.Provider);
  return token;
}

}  // namespace

Status Ops::AssertLocalGitRepo(const Context& ctx, std::string_view folder) const {
  if (!os::IsDir(folder)) return Errorf("Local Root Folder does not exist: {}", folder);
  // A subfolder of a work tree passes too. In a bare repository git answers "false" with nothing
  // on stderr, so the message then carries no detail in brackets.
  const GitResult inside = RunAt(ctx, folder, {"rev-parse", "--is-inside-work-tree"});
  if (inside.Answer() == "true") return {};

  std::string message = fmt::format("Local Root Folder is not a git repository: {}", folder);
  if (!inside.Stderr.empty()) message += fmt::format(" ({})", inside.Complaint());
  if (inside.Stderr.contains("Operation not permitted")) message += kPrivacyDenialHint;
  return Error(message);
}

Result<Checkout> Ops::SetupLocalRepo(const Context& ctx, std::string_view local_root,
                                     const CheckoutRequest& request) const {
  const std::string root = TRY(LocalCheckout(ctx, *this, local_root));
  const std::string current = CurrentBranch(ctx, root);
  // This flow neither switches branches nor looks at pending changes, and it accepts a detached
  // HEAD, reported as branch "HEAD".
  if (request.GitFlow == kFlowUntracked) {
    Log.Info("Local repo ready (untracked flow)", {{"root", root}, {"branch", Or(current, "detached HEAD")}});
    return Checkout{root, Or(current, "HEAD")};
  }
  if (request.GitFlow != kFlowCommit) return EnterTaskBranch(ctx, *this, root, current, request);

  // A direct commit needs a branch to land on; on a detached HEAD no branch would point to it.
  if (current.empty()) {
    return Errorf(
        "Local repo {} is on a detached HEAD. Check out a branch first, or use a git flow that creates one.",
        root);
  }
  NotePendingChanges(ctx, *this, root, request);
  Log.Info("Local repo ready (direct commit)", {{"root", root}, {"branch", current}});
  return Checkout{root, current};
}

void Ops::RestoreLocalBranch(const Context& ctx, std::string_view local_root,
                             std::string_view original_branch) const {
  const Result<std::string> root = ResolveLocalRoot(local_root);
  if (original_branch.empty() || !root) return;
  const std::string current = CurrentBranch(ctx, *root);
  // A detached HEAD is left as it is, as is a checkout already on the original branch.
  if (current.empty() || current == original_branch) return;

  if (!PendingChanges(ctx, *root).empty()) {
    Log.Info("Local repo left on branch (dirty tree, not restoring)",
             {{"root", *root}, {"current", current}, {"original", original_branch}});
    return;
  }
  const GitResult restored = RunAt(ctx, *root, {"checkout", original_branch, "--"});
  if (restored.OK()) {
    Log.Info("Restored local repo branch", {{"root", *root}, {"branch", original_branch}});
  } else {
    Log.Warn("Could not restore local branch",
             {{"root", *root}, {"branch", original_branch}, {"err", restored.Complaint()}});
  }
}

// Deletes the branch only while it still points at start. The comparison is on text and rev-parse
// prints the full hash, so start must be a full hash too; an abbreviated one never matches and the
// branch stays. Git cannot delete the checked-out branch, so the checkout has to leave it first,
// for example through RestoreLocalBranch.
void Ops::DropUnusedLocalBranch(const Context& ctx, std::string_view local_root, std::string_view branch,
                                std::string_view start) const {
  const Result<std::string> root = ResolveLocalRoot(local_root);
  if (!root || branch.empty() || start.empty() || CurrentBranch(ctx, *root) == branch) return;
  const std::string ref = fmt::format("refs/heads/{}", branch);
  // For a missing branch the answer is empty and so differs from start, which was checked to be
  // non-empty.
  if (RunAt(ctx, *root, {"rev-parse", "--verify", "--quiet", ref}).Answer() != start) return;
  // "branch -d" also refuses a branch that another worktree has checked out.
  const GitResult dropped = RunAt(ctx, *root, {"branch", "-d", std::string(branch)});
  if (dropped.OK()) {
    Log.Info("Removed the task branch that the run left without commits",
             {{"root", *root}, {"branch", branch}});
  } else {
    Log.Warn("Could not remove the task branch that the run left without commits",
             {{"root", *root}, {"branch", branch}, {"err", dropped.Complaint()}});
  }
}

Result<Refreshed> Ops::PullLocalRepo(const Context& ctx, std::string_view local_root) const {
  const std::string root = TRY(LocalCheckout(ctx, *this, local_root));
  const std::string branch = CurrentBranch(ctx, root);
  if (branch.empty()) return Error("Local repository is on a detached HEAD — nothing to pull");

  // With --ff-only a diverged branch makes the pull fail instead of creating a merge commit in the
  // user's repository.
  const GitResult pulled = RunAt(ctx, root, {"pull", "--ff-only"});
  if (!pulled.OK()) return Errorf("git pull failed: {}", pulled.Message());
  // Git exits with 0 in both cases, so only its output tells them apart.
  const bool unchanged = pulled.Stdout.contains("Already up to date");
  return Refreshed{.Message = unchanged ? branch + " is already up to date" : "Pulled " + branch};
}

// Takes the request by value because AddressOrigin rewrites it. The reference to BranchName stays
// valid, as that field is not touched.
LocalDelivery Ops::PushLocalBranchAndPR(const Context& ctx, PRRequest request) const {
  const std::string& branch = request.BranchName;
  const std::string origin = RunIn(ctx, request.WorktreePath, {"remote", "get-url", "origin"}).Answer();
  if (origin.empty()) {
    Log.Info("git_flow=branch (local): no remote", {{"branch", branch}});
    return {.Branch = branch, .Note = "no 'origin' remote — the branch stays in the local repository"};
  }
  if (const Status pushed = PushBranch(ctx, request.WorktreePath, branch); !pushed) {
    Log.Warn("git_flow=branch (local): push failed", {{"branch", branch}, {"err", pushed.error()}});
    return {.Branch = branch,
            .Note = "push to origin refused — the branch stays in the local repository: " +
                    Cap(pushed.error().Message(), kPushErrorLimit)};
  }
  Log.Info("git_flow=branch (local): branch pushed", {{"branch", branch}});

  // Pushed is set before the token and pull request steps, so a failure there still reports the
  // branch as delivered.
  LocalDelivery delivery{.Branch = branch, .Pushed = true};
  AddressOrigin(request, origin);
  const Result<std::string> token = LocalRemoteToken(*this, request);
  if (!token) {
    Log.Info("git_flow=branch (local): no token for origin's host",
             {{"branch", branch}, {"reason", token.error()}});
    delivery.Note = "branch pushed to origin; pull request not created: " + token.error().Message();
    return delivery;
  }
  delivery.PRURL = OpenPullRequest(ctx, *token, request);
  // An empty URL is the sign that no pull request was opened; the push stands regardless.
  if (delivery.PRURL.empty()) {
    delivery.Note = "branch pushed to origin; pull request not created (see the worker log)";
  }
  return delivery;
}

}  // namespace qv::gitops
