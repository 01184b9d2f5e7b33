#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "os/file.h"
#include "platform/proc/env.h"

// What an agent leaves in a repository's git folder runs later in git that the worker does not start: the
// operator's own, in the checkout or a terminal. So the hooks and the configuration are watched while an
// agent runs, and put back afterwards as they were.
//
//   GitFolderWatch watch = GitFolderWatch::Begin(ctx, {worktree});
//   ... the agent runs ...
//   for (const std::string& undone : watch.Undo()) ...
namespace qv::gitops {

// Where a watch keeps its record beyond the process, so that a worker killed while its agent ran leaves what
// its next start undoes. A folder that the worker alone writes; empty keeps nothing.
struct KeepRecord {
  std::string Folder;
  std::string TaskKey;
};

// What a start undid of a run that ended with its worker.
struct UndoneOfEndedRun {
  std::string TaskKey;
  std::vector<std::string> Undone;  // As GitFolderWatch::Undo gives them.
};

// What of a repository's own set-up the worker's git takes for the operator's.
struct OperatorsSetup {
  std::set<std::string> Settings;  // Of its configuration files, each a key, a line feed and a value.
  // The hooks folder, while it holds what was noted there and that held more than files named "*.sample",
  // which git never runs; else empty.
  std::string Hooks;
};

// Of the repository whose common git folder is `common`, what the last agent's run to begin there noted
// before it began, unless the agent of one of the runs that shared that note was sandboxed. Nullopt where
// no run noted it since this process began.
std::optional<OperatorsSetup> NotedOperatorsSetup(std::string_view common);

// Of the repository whose common git folder is `common`, while a run there is under way, the settings of its
// configuration files that the last agent's run to begin there noted before it began, whether or not its
// agent was sandboxed. Nullopt where no run is under way there.
std::optional<std::set<std::string>> NotedSettings(std::string_view common);

// The hooks in the hooks folder of the common git folder `common` that the worker's git leaves out there, as
// NotedOperatorsSetup says: each executable file but git's samples, by its name.
std::vector<std::string> HooksLeftOut(std::string_view common);

// Fails, naming each, where something that git would follow or wait on, a link, a pipe or another entry
// that is neither a plain file nor a folder, has appeared below the git folders that a command in `folder`
// with `env` works in, since a run under way there noted them (see run_boundary/special_entries.h); they are
// the run's, and its end removes them. Looks only while a run is under way.
Status RefusePlantedEntries(std::string_view folder, const proc::Env& env);

// Fails, naming it, where the index of a git folder that a command in `folder` with `env` works in, or a
// shared index that a split index is split from, is there as something other than a plain file: git would
// wait on a pipe or read and write through a link; and where its HEAD, which every command opens, is neither
// a plain file nor a link. Lists the git folder only; opens nothing.
Status RefuseIndexNotAFile(std::string_view folder, const proc::Env& env);

class GitFolderWatch {
 public:
  // Records, for each checkout that is a repository, its git folder's hooks, configuration files and
  // attributes, those of the checkout's own worktree folder, and the records that say where the repository
  // lies (the checkout's ".git" file, "commondir", "gitdir"). Runs that overlap in one repository share
  // the record of the first, so that one run never takes another's leavings for the operator's. With
  // `keep`, the record is also written to a file there, which Undo removes and a process that ends without
  // it leaves for UndoEndedRuns; KeepError says why it could not be written.
  // `sandboxed` says that the agent works in a sandbox: then nothing of the repository's own set-up, the
  // operator's included, runs in the worker's git after the run (see NotedOperatorsSetup).
  static GitFolderWatch Begin(const Context& ctx, std::span<const std::string> checkouts,
                              const KeepRecord& keep = {}, bool sandboxed = false);

  // Undoes each record kept in `folder` that no live process holds, as Undo would have, and removes it.
  static std::vector<UndoneOfEndedRun> UndoEndedRuns(std::string_view folder);

  GitFolderWatch() = default;
  GitFolderWatch(GitFolderWatch&&) noexcept = default;
  GitFolderWatch& operator=(GitFolderWatch&&) noexcept = default;
  ~GitFolderWatch();

  // Removes each hook that was added and puts back each hook and configuration file that was changed or
  // removed. Gives what was undone, such as "hooks/pre-commit" or "config: core.fsmonitor", each with the
  // folder that it lies in. A configuration that is no file of its own is put back unread and named whole;
  // one whose settings cannot be listed is named with why; one whose bytes could not be kept beforehand is
  // left as it is, and named as not undone.
  std::vector<std::string> Undo() const;

  const std::optional<Error>& KeepError() const { return keep_error_; }

  // The names of the hooks that git would have run, as noted in the repositories' git folders.
  std::vector<std::string> OperatorsHooks() const;
  // The keys of the repositories' own configuration, as noted, that name a program or turn signing on (see
  // ProgramKeysOf), such as "filter.lfs.clean".
  std::vector<std::string> OperatorsProgramKeys() const;

  struct Record;

 private:
  std::vector<std::shared_ptr<const Record>> records_;
  // The kept record, locked while this watch lives.
  std::unique_ptr<os::File> kept_;
  std::optional<Error> keep_error_;
  mutable bool undone_ = false;
};

}  // namespace qv::gitops
