#pragma once

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitops/leftovers.h"
#include "gitops/local_start.h"
#include "gitops/ops.h"
#include "gitops/pinned_folders.h"
#include "runner/coding/run.h"
#include "runner/core/seam_records.h"
#include "runner/post/review_target.h"

namespace qv::runner::coding {

// The folder that a run works in: a worktree of a hosted repository, or the operator's own checkout.
class TaskCheckout {
 public:
  explicit TaskCheckout(const CodingRun& run);

  // If the flow commits, what the checkout and its object store hold is noted on a thread of its own, as
  // soon as a new worktree is there or else once the checkout is ready; AwaitStore waits for that.
  // `added` is called as well for a new worktree, as soon as it is there.
  Status Prepare(const std::function<void(const gitops::Checkout& added)>& added = {});
  // Called before anything writes into the checkout or its store: the plan gate's agent, the skill kit, the
  // pinned inputs of a result folder inside it. Throws what went wrong in the noting, once.
  void AwaitStore();
  // Reads the checkout's configuration for the git commands that follow, on a thread of its own, as the
  // agent's call does: once a new worktree's files have settled, the reading is kept and serves that call and
  // the commands after the agent. AwaitConfiguration waits for it and throws what went wrong in it, once; the
  // end of the run waits too, and logs that.
  void ReadConfigurationAhead();
  void AwaitConfiguration();

  // Empty until Prepare has succeeded.
  const std::string& Path() const { return path_; }
  const std::string& Branch() const { return branch_; }
  // The commit that the run's changes begin after, if it is known.
  const std::string& BaseRev() const { return base_rev_; }
  // What the checks compare against.
  std::string CheckBase() const;
  // What the preflight compares the branch with: the commit noted before the run where it is known, since a
  // run can move a branch of its repository, its default branch included, onto its own work.
  std::string ScanBase() const;
  // The branch that the work is to be merged into.
  std::string TargetBranch() const;
  std::string PatchBase() const;
  // The operator's uncommitted changes that the task's commit will take along.
  std::vector<std::string> CarriedChanges() const;
  const WorkflowShip& ShipPolicy() const { return ship_policy_; }
  // A new worktree's HEAD and branch as they were read once it was ready; unset for a local checkout.
  const std::optional<gitops::HeadAndBase>& Start() const { return start_; }
  PostActionSource Source() const;

  // Commits what is pending, if the flow commits: the agent's work, or the fixes of a review round.
  Status CommitWork() const;
  Status CommitReviewFixes(int64_t round) const;
  // Takes the commits of this run out of the repository, for the preflight refused them: the branch goes
  // back to where the run began, before its first attempt, the objects that the run wrote leave the object
  // store, and the files that it changed or added leave the folder for the task's result folder, with the
  // vault's values masked. The refs that the run made at those commits go with them, and one of the
  // operator's that it moved there is put back. The folder is then as the run found it, and no later save
  // of the run's work commits them again. The task log says what was removed, each ref by its name, and
  // where the files went.
  void Withdraw();

  // Saves the unfinished work of a failed run, and gives a local checkout back to the operator. Only the
  // first call counts. Like Release, it also works after the run was stopped.
  void Settle(bool success);
  // Removes a worktree that is no longer needed. Once removed, the checkout has nothing left to save or keep:
  // a later Settle or Release of it does nothing, and leaves alone a worktree that a newer job of the task
  // has set up at the same place meanwhile.
  void Release(bool success, bool review_held);
  // Begins to remove the worktree of a run that succeeded, on a thread of its own, beside steps that never
  // read it. Release, and Settle after a failure, wait for it; a worktree that it could not remove is then
  // removed or kept as by Release alone.
  void ReleaseBeside();

 private:
  // Prepare without the questions to the workflow, for the worktree of `owner` where one is named.
  Status SetUp(const std::string& owner, const std::function<void(const gitops::Checkout& added)>& added);
  void NoteLocalState();
  void TakeEndedRunsStart(const std::string& root);
  void KeepLocalStart(const std::string& root);
  std::string LocalCommitMessage() const;
  Status Commit(std::string_view local_message, std::string_view title) const;
  // Puts a task worktree's HEAD back on the task branch where the run pointed it elsewhere.
  Status KeepOnTaskBranch(const Context& ctx) const;
  void SaveWorkInProgress(const Context& ctx) const;
  void UndoLocalCommits(const Context& ctx) const;
  void MoveNestedRepositoriesOut(const Context& ctx) const;
  void StartNoting(const std::string& path);
  // Waits for the noting; false if it failed.
  bool AwaitNoting();
  void AwaitStoreQuietly();
  void AwaitConfigurationQuietly();
  void NoteStore(const std::string& path);
  void PrintRefs(const gitops::Withdrawal& removed) const;
  void ClearRefusedFiles(const Context& ctx) const;
  void RemoveWorktree();
  void AwaitRelease();

  const CodingRun& run_;
  std::string worktree_key_;
  WorkflowShip ship_policy_;
  std::string path_;
  std::string branch_;
  std::string base_rev_;
  // HEAD once the checkout was ready, if the flow commits.
  std::string run_start_;
  // How a local checkout was found.
  std::string original_branch_;
  // The run made the task branch of a local checkout, which it takes away again if it commits nothing.
  bool branch_created_ = false;
  // A run of the task that ended with its worker made the task branch that this run takes over.
  bool ended_branch_made_ = false;
  std::vector<std::string> start_pending_;
  // The repositories that a local checkout embedded when the run began: the operator's own.
  std::optional<std::vector<std::string>> start_embedded_;
  std::optional<gitops::HeadAndBase> start_;
  // Where a local checkout was found, kept beyond the process until the run has given the checkout back.
  gitops::LocalStartRecord local_start_;
  // The checkout's git folders as the run found them, for every git command of the run in it; before the
  // threads below, so that it outlives them.
  gitops::GitFolderPin pin_;
  // What the checkout and its object store held once it was ready, if the flow commits.
  std::optional<gitops::ObjectStore> objects_;
  std::optional<gitops::Leftovers> leftovers_;
  // The noting of the two above while it runs; after them, so that it ends before they go.
  std::future<void> noting_;
  // What went wrong in the noting, until it is reported; read only once the noting has ended.
  std::exception_ptr noting_failed_;
  // The reading of the configuration while it runs.
  std::future<void> reading_;
  bool settled_ = false;
  bool withdrawn_ = false;
  // Set where the worktree is removed, which may run beside other steps of the run; read only once they
  // have joined.
  bool released_ = false;
  // The removal begun by ReleaseBeside; last, so that it ends before the rest goes.
  std::future<void> releasing_;
};

// Writes "test" or "failed", once a local checkout is fit for the tasks that this wakes. False when the
// status does not stand: the task turns out to be cancelled or to have a newer job, and the run is then
// stopped; or the database stayed away until the run was stopped, and the task is left to its job, which
// comes back. One that the database refuses is logged, and the run goes on.
bool SetTerminalStatus(const CodingRun& run, TaskCheckout& checkout, bool success);

}  // namespace qv::runner::coding
