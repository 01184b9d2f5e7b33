#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "gitops/auth.h"
#include "gitops/git.h"
#include "gitops/lock.h"
#include "gitops/names.h"
#include "gitops/provider.h"
#include "gitops/pull_request.h"
#include "gitops/working_status.h"
#include "platform/endpoints.h"
#include "platform/logging/logger.h"

namespace qv::config {
struct Settings;
}

// All of the worker's git work. A hosted repository has, under the worktree folder:
//
//   .bare/<name>   its bare mirror, whose fetch leaves the task branches alone
//   <name>         its reference checkout, on a detached HEAD
//   <task folder>  one worktree for each task
//
// A local repository is the operator's own checkout, and tasks work in that very folder.
namespace qv::gitops {

// A checkout's HEAD and where it left a branch, as HeadRevision and MergeBase give them.
struct HeadAndBase {
  std::string Head;
  std::string MergeBase;
  // HEAD's branch as "rev-parse --abbrev-ref" names it, "HEAD" when detached; unset when it was not read.
  std::optional<std::string> Branch;
};

// Where a task works.
struct Checkout {
  std::string Path;
  std::string Branch;
  // The set-up made the branch; it was not there before.
  bool Created = false;
  // A new worktree's HeadAndMergeBase of the base branch, read as it was made; unset for one that was found.
  std::optional<HeadAndBase> Start;
};

// What a task asks of its checkout.
struct CheckoutRequest {
  std::string WorktreeKey;  // The key of the task that owns the checkout.
  std::string GitFlow;
  std::string BaseBranch;  // Where a new task branch of a hosted repository starts.
  bool Resume = false;     // The run continues earlier work, its own or another step's.
  // Called by SetupTaskWorktree with the path and branch of a worktree that it has just added, before it
  // reads the worktree's start and hides its package locks, which change neither its files nor its store.
  // Not called for a checkout found in place.
  std::function<void(const Checkout& added)> Added;
  // Called by SetupTaskWorktree, from a thread of its own, once the mirror's fetch for a new worktree is
  // under way: the set-up then mostly waits on git. Not called for a checkout found in place.
  std::function<void()> Fetching;
};

struct Refreshed {
  std::string Message;
  bool Cloned = false;
  bool Fetched = true;
};

struct LocalDelivery {
  std::string Branch;
  bool Pushed = false;
  std::string PRURL;
  std::string Note;  // Why there is no pull request.
};

struct Diff {
  std::string Text;  // Redacted.
  bool Truncated = false;
};

// What a delivery to the default branch reads before it commits: the default branch's commit and tree, the
// task branch's line of commits from it, and the task branch's tree. Only reads, so they can be made ahead,
// beside a check whose verdict they wait for; the delivery judges them, and logs what failed, when it lands.
struct LandingReads {
  GitResult Line;
  GitResult Tree;
  GitResult Parent;
};

// What a delivery to the default branch may be given to save time: the outcome of its fetch of that branch,
// when FetchDefaultBranch has made it already, and work that needs the task branch as it is delivered, done
// beside the commit and the push. That work is not done when the delivery ends before them, or finds
// nothing to commit; the delivery ends after it. A push refused after a fetch made ahead is made once more
// onto a fresh fetch that finds the default branch moved, read again, and the work beside it is done again.
struct SquashAids {
  std::optional<bool> Fetched;
  // With that fetch, what ReadLanding read after it, with the task branch as it is delivered.
  std::optional<LandingReads> Read;
  std::function<void()> WhilePushing;
};

// What a ref names: an object, or for a symbolic ref the ref that it stands for.
struct RefTip {
  std::string Object;
  std::string Target;

  bool operator==(const RefTip&) const = default;
};

// The loose objects and the packs of a repository's object store at one moment, and the refs that the
// checkout sees, its worktree's own among them, with those that each other worktree keeps as its own, named
// as the checkout names them ("main-worktree/refs/bisect/…", "worktrees/<id>/HEAD").
struct ObjectStore {
  std::string Dir;
  std::set<std::string, std::less<>> Loose;
  std::set<std::string, std::less<>> Packs;  // The names of the ".pack" files.
  std::map<std::string, RefTip, std::less<>> Refs;
};

struct Withdrawal {
  std::vector<std::string> Commits;  // Newest first.
  // The refs that the run made and that reached what it withdrew, removed; and those that were there before
  // and that the run moved onto it, put back where they stood. Each in the order of its name.
  std::vector<std::string> RefsRemoved;
  std::vector<std::string> RefsPutBack;
  // The reflogs of refs that stay, of any worktree of the repository, that lost the entries that moved them
  // onto what was withdrawn, in the order of their names.
  std::vector<std::string> ReflogsTrimmed;
  // Those of either that git did not change, each with why.
  std::vector<std::string> RefsLeft;
  // Why some of what the run wrote may still be in the object store; empty when none of it is.
  std::string Kept;
};

// Whose name a commit bears. The agent's stands in when the checkout has no identity of its own.
enum class Identity { kAgent, kCheckout };

// Not changed once built, so one serves any number of threads. Error texts may quote git: redact them before
// they are shown.
struct Ops final : PRSource {
  std::string WorktreeDir;
  std::string BareRepoDir;
  // Where each agent's run keeps what it must undo in its git folders, which an agent cannot reach, so that
  // the start after a worker that was killed undoes it; empty keeps nothing.
  std::string RunRecordDir;
  std::string GitUserEmail;
  std::string GitUserName;
  bool GitSSLNoVerify = false;
  std::string GiteaURL;
  std::string GiteaOwner;
  std::string GiteaToken;
  std::string GithubToken;
  std::string GithubAPI{endpoints::kGitHubAPI};
  std::string AzureURL;
  std::string AzureToken;
  logging::Logger Log;
  RepoLock GitLock;  // Without one, nothing is locked.

  // Git with the TLS switch and the remembered tokens. RunAt names the checkout with "-C", and RunIn starts
  // git in it; both refuse an empty one, which would mean the worker's own folder.
  GitResult Run(const Context& ctx, const Args& args) const;
  GitResult RunAt(const Context& ctx, std::string_view checkout, const Args& args) const;
  GitResult RunIn(const Context& ctx, std::string_view checkout, const Args& args) const;
  proc::Env GitEnv() const;
  // ReadConfigurationAhead for the commands of RunAt and RunIn in `checkout`.
  void ReadConfigurationAhead(const Context& ctx, std::string_view checkout) const;
  Result<Hold> LockRepo(const Context& ctx, std::string_view repo_name) const;

  std::string MirrorPath(std::string_view repo_name) const;
  // The reference checkout.
  std::string WorktreePath(std::string_view repo_name) const;
  // Never the folder of a mirrored repository's reference checkout. A task of `repo_name` gets the folder
  // that the repository's mirror leaves it, before that mirror is made as after.
  std::string TaskWorktreePath(std::string_view task_key, std::string_view repo_name = {}) const;

  // The repository's own token, else the provider's global one; none for a local repository.
  std::string ResolveToken(std::string_view provider, std::string_view repo_token) const;
  std::optional<AgentPush> RepoAgentPushCredential(std::string_view clone_url, std::string_view repo_token,
                                                   std::string_view provider) const;

  // Hosted repositories. Each of these takes the repository's lock.

  // Clones or fetches the mirror and returns its folder. A failed fetch is only logged.
  Result<std::string> EnsureBareRepo(const Context& ctx, const HostedRepo& repo) const;
  // Fetches, and puts the reference checkout at the default branch, dropping what was changed in it.
  Result<Refreshed> RefreshRepo(const Context& ctx, const HostedRepo& repo,
                                std::string_view default_branch) const;
  // The reference checkout, created at `revision` if it is missing but never updated.
  Result<std::string> EnsureReferenceWorktree(const Context& ctx, const HostedRepo& repo,
                                              std::string_view revision) const;
  // Finds or creates the task's worktree: on the task branch, or detached for kFlowUntracked. Fails while
  // a task of another repository has a worktree under the same key.
  Result<Checkout> SetupTaskWorktree(const Context& ctx, const HostedRepo& repo,
                                     const CheckoutRequest& request) const;
  // The task branch stays in the mirror. Failures are logged.
  void RemoveTaskWorktree(const Context& ctx, std::string_view repo_name,
                          std::string_view worktree_key) const;

  // Local repositories. `local_root` is the Local Root Folder as it is stored.

  Status AssertLocalGitRepo(const Context& ctx, std::string_view folder) const;
  // Checks out what the git flow needs. The branch is "HEAD" for kFlowUntracked on a detached HEAD.
  Result<Checkout> SetupLocalRepo(const Context& ctx, std::string_view local_root,
                                  const CheckoutRequest& request) const;
  // Goes back to the operator's branch unless there are uncommitted changes.
  void RestoreLocalBranch(const Context& ctx, std::string_view local_root,
                          std::string_view original_branch) const;
  // Deletes a branch that still points at `start` and is not checked out, as a run that made the branch
  // and committed nothing leaves it. Failures are logged.
  void DropUnusedLocalBranch(const Context& ctx, std::string_view local_root, std::string_view branch,
                             std::string_view start) const;
  // Fast-forwards the current branch.
  Result<Refreshed> PullLocalRepo(const Context& ctx, std::string_view local_root) const;
  // Pushes to the checkout's "origin" and opens a pull request there if a token is meant for that host.
  LocalDelivery PushLocalBranchAndPR(const Context& ctx, PRRequest request) const;

  // Questions to a checkout. A failure gives the empty answer.

  // Empty on a detached HEAD.
  std::string CurrentBranch(const Context& ctx, std::string_view checkout) const;
  std::string HeadRevision(const Context& ctx, std::string_view checkout) const;
  std::string MergeBase(const Context& ctx, std::string_view checkout, std::string_view branch) const;
  // Both of those, and HEAD's branch; asks git once when HEAD is at the branch, as in a worktree that was
  // just made from it.
  HeadAndBase HeadAndMergeBase(const Context& ctx, std::string_view checkout, std::string_view branch) const;
  // Subject and body of each commit since `base`, newest first.
  std::string CommitMessages(const Context& ctx, std::string_view checkout, std::string_view base) const;
  // What differs from `base` (HEAD when empty), committed or not, and then the untracked files.
  std::vector<std::string> ChangedFiles(const Context& ctx, std::string_view checkout,
                                        std::string_view base) const;
  // The content of the files at or below `paths`.
  StringMap<std::string> FilesAt(const Context& ctx, std::string_view checkout, std::string_view revision,
                                 std::span<const std::string> paths) const;
  // The absolute folder that a checkout shares with its worktrees: for a task worktree, the mirror.
  std::string CommonDir(const Context& ctx, std::string_view checkout) const;
  bool HasRevision(const Context& ctx, std::string_view checkout, std::string_view revision) const;
  // The lines of the porcelain status.
  std::vector<std::string> PendingChanges(const Context& ctx, std::string_view checkout) const;

  // Commits of whatever is pending; true when one was made. The Ensure forms log a failure. The Local forms
  // commit under the checkout's own identity.

  Result<bool> CommitPending(const Context& ctx, std::string_view checkout, std::string_view task_key,
                             std::string_view title) const;
  bool EnsureCommitted(const Context& ctx, std::string_view checkout, std::string_view task_key,
                       std::string_view title) const;
  Result<bool> CommitPendingLocal(const Context& ctx, std::string_view checkout,
                                  std::string_view message) const;
  bool EnsureCommittedLocal(const Context& ctx, std::string_view checkout, std::string_view message) const;
  // What the object store of `checkout` (for a task worktree, the mirror's) holds now, so that what is
  // written after can be told from it.
  Result<ObjectStore> NoteObjects(const Context& ctx, std::string_view checkout) const;
  // Moves the branch of `checkout` back to `start`, keeping what the commits after it changed, uncommitted,
  // in the working tree, and takes those commits out of the reflogs of HEAD and of the branch. A ref made
  // since `before` that reaches one of them, or an object that they hold, is removed, and one that was there
  // and was moved onto them is put back where it stood, so that no ref of the repository, and of a
  // worktree's mirror, reaches them any more; a ref that was there and that they do not reach is never
  // touched. Then it removes from the store the objects written since `before` that nothing reaches: the
  // withdrawn commits' and whatever else the run wrote and left. What was there before stays, reached or not.
  Result<Withdrawal> WithdrawCommits(const Context& ctx, std::string_view checkout, std::string_view start,
                                     const std::optional<ObjectStore>& before) const;
  // Amends the last commit, unless its message already holds the trailer.
  Status AppendCommitTrailer(const Context& ctx, std::string_view checkout, std::string_view trailer,
                             Identity identity) const;

  // Delivery.

  // Pushes the task branch's whole change as one commit on the remote's default branch. True also when that
  // already has the content; after false, which is logged, nothing was pushed.
  bool CommitToDefaultBranch(const Context& ctx, std::string_view worktree, std::string_view task_branch,
                             std::string_view default_branch, std::string_view task_key,
                             std::string_view message, const SquashAids& aids = {}) const;
  // The fetch that CommitToDefaultBranch begins with: the mirror's default branch becomes origin's. A
  // failure is logged.
  bool FetchDefaultBranch(const Context& ctx, std::string_view worktree,
                          std::string_view default_branch) const;
  // The reads that CommitToDefaultBranch lands with, made after FetchDefaultBranch. They change nothing.
  LandingReads ReadLanding(const Context& ctx, std::string_view worktree, std::string_view task_branch,
                           std::string_view default_branch) const;
  // The paths that would conflict if HEAD were merged into `base`. The worktree is not touched.
  Result<std::vector<std::string>> MergeConflicts(const Context& ctx, std::string_view worktree,
                                                  std::string_view base, bool fetch) const;
  // Replaces origin's branch, but never a commit that this checkout has not seen.
  Status PushBranch(const Context& ctx, std::string_view checkout, std::string_view branch) const;
  // Fails only when nothing was pushed. The URL is empty, and the reason logged, when no pull request opened.
  Result<std::string> PushAndCreatePR(const Context& ctx, const PRRequest& request) const;
  // A branch that has an open pull request already, as after a continuation, keeps that one.
  std::string OpenPullRequest(const Context& ctx, std::string_view token, const PRRequest& request) const;

  PRTarget ResolvePRTarget(std::string_view token, const PRRequest& request) const;
  // At most 50. Whatever the provider, each has "number", "html_url" and "head" with its "ref".
  Result<std::vector<json::Object>> ListOpenPRs(const Context& ctx, const PRTarget& target) const;
  Result<PRState> PRStatus(const Context& ctx, const PRRequest& request,
                           std::string_view pr_url) const override;
  Result<std::string> FindRevert(const Context& ctx, const HostedRepo& repo, std::string_view branch,
                                 std::string_view merge_sha, std::optional<Time> since) const override;

  // The repository panel. These take no lock, and paths are never patterns. Those that return a text return
  // git's output unless they say otherwise.

  Result<WorkingStatus> ReadWorkingStatus(const Context& ctx, std::string_view folder) const;
  Result<Diff> FileDiff(const Context& ctx, std::string_view folder, std::string_view file,
                        bool untracked) const;
  // Commits `paths`, or everything when there are none, and returns the new HEAD. A moved file takes both of
  // its paths.
  Result<std::string> CommitWorkingTree(const Context& ctx, std::string_view folder, std::string_view message,
                                        std::span<const std::string> paths) const;
  Result<std::string> PushCurrentBranch(const Context& ctx, std::string_view folder) const;
  // Fetches all remotes and fast-forwards the current branch.
  Result<std::string> SyncCurrentBranch(const Context& ctx, std::string_view folder) const;
  Result<std::string> DiscardPaths(const Context& ctx, std::string_view folder,
                                   std::span<const FileChange> changes) const;
  // Stashes untracked files, too.
  Result<std::string> StashPush(const Context& ctx, std::string_view folder) const;
  Result<std::string> StashPop(const Context& ctx, std::string_view folder) const;
};

// The RunRecordDir of FromConfig: "git-runs" in the state folder.
std::string RunRecordFolder();

// Checks nothing and creates nothing on disk.
Ops FromConfig(const config::Settings& settings, logging::Logger log, RepoLock lock = {});

}  // namespace qv::gitops
