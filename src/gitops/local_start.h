#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "gitops/leftovers.h"
#include "gitops/ops.h"
#include "os/file.h"

// A run in the operator's own checkout moves it onto the task's branch, commits there or leaves files, and
// gives it back when it ends. A worker killed meanwhile never does, and the next task would take the run's
// state for the operator's. So where the checkout stood is kept in the state folder while the run lasts, and
// the next start gives back the checkout of each run that ended with its worker.
//
//   LocalStartRecord record = TRY(LocalStartRecord::Keep(git.RunRecordDir, start));
//   ... the run ...
//   record.Settled();
namespace qv::gitops {

// The git folders that git finds for a checkout, at their real paths: its own, which holds its HEAD and
// index, and the repository's common one. Both empty when git cannot tell.
struct GitFolders {
  std::string GitDir;
  std::string CommonDir;

  bool Known() const { return !GitDir.empty() && !CommonDir.empty(); }
  bool operator==(const GitFolders&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("git_dir", self.GitDir);
    field("common_dir", self.CommonDir);
  }
};

// Where a run found a local checkout.
struct LocalStart {
  std::string TaskKey;
  std::string Checkout;  // Absolute.
  // The checkout is given back only while git still finds these for it: a ".git" file or "commondir" that
  // the run's agent wrote would lead the worker's git elsewhere.
  GitFolders Folders;
  // The git flow of a coding run; empty for a run that may not use git, which keeps Files instead.
  std::string Flow;
  std::string Branch;  // Checked out when the run began; empty on a detached HEAD.
  std::string Revision;
  // The branch that the run works on where it is not Branch, and whether it was there before the run.
  std::string TaskBranch;
  bool TaskBranchExisted = false;
  // The message of the commit that keeps the unfinished work of a run that failed.
  std::string WorkInProgress;
  // What the checkout held beside its commit, and where the files that a run leaves there go.
  std::optional<Leftovers::Record> Files;
  std::string ResultDir;

  static void Fields(auto& self, auto&& field) {
    field("task", self.TaskKey);
    field("checkout", self.Checkout);
    field("git_folders", self.Folders);
    field("flow", self.Flow);
    field("branch", self.Branch);
    field("revision", self.Revision);
    field("task_branch", self.TaskBranch);
    field("task_branch_existed", self.TaskBranchExisted);
    field("work_in_progress", self.WorkInProgress);
    field("files", self.Files);
    field("result_dir", self.ResultDir);
  }
};

// The git folders that git finds for `checkout` now.
GitFolders NoteGitFolders(const Context& ctx, const Ops& git, std::string_view checkout);

// Whether git finds for the checkout of `start` the git folders that the run found, which only then are the
// ones that the worker's git may work in.
bool HasItsGitFolders(const Context& ctx, const Ops& git, const LocalStart& start);

// A LocalStart kept in a file of its own, locked while this lives.
class LocalStartRecord {
 public:
  // Writes `start` into `folder`, which only the worker writes. An empty folder keeps nothing.
  static Result<LocalStartRecord> Keep(std::string_view folder, const LocalStart& start);

  // Calls `give_back` with each record in `folder` that no live process holds, which is the record of a run
  // that ended with its worker, and removes the record unless `give_back` answers false; a record that is
  // kept is offered again by the next call. One that cannot be read is removed, and `unreadable` told why.
  static void ForEachEnded(std::string_view folder, const std::function<bool(const LocalStart&)>& give_back,
                           const std::function<void(const Error&)>& unreadable);

  // Takes away the record in `folder` of a coding run of `task_key` in `checkout` that ended with its worker
  // and whose checkout was not given back, for the task's next run to take where it began as its own start.
  static std::optional<LocalStart> TakeEnded(std::string_view folder, std::string_view task_key,
                                             std::string_view checkout);

  LocalStartRecord() = default;
  LocalStartRecord(LocalStartRecord&&) noexcept = default;
  LocalStartRecord& operator=(LocalStartRecord&&) noexcept = default;
  // A record that was not settled stays for the next start.
  ~LocalStartRecord();

  // The run has given the checkout back: its record goes.
  void Settled();

 private:
  std::unique_ptr<os::File> kept_;
  bool settled_ = false;
};

}  // namespace qv::gitops
