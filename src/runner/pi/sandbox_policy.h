#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitops/run_git_folders.h"
#include "platform/db/db.h"
#include "platform/sandbox/sandbox.h"
#include "runner/invoke/pi_driver.h"

namespace qv::runner {

// The root folders of the local repositories that are registered; none for a null `db`.
Result<std::vector<std::string>> LocalRepositories(const Context& ctx, db::Execer* db);

// A sandboxed Pi may write to the task's own folders alone, and has a temporary folder of its own. It is kept
// from the user's credentials, the agents' logins, the worker's configuration and vault, the other
// repositories (`repositories` are the local ones), the other tasks' worktrees and folders, the logs, the
// backups, the database, the dashboard and the worker's own port: it reaches the worker only through its
// run's own listener, where the workspace has one.
struct PiSandboxReach {
  sandbox::Policy Policy;
  // The task branches of shared mirrors that the run writes in folders of its own, to be taken back once it
  // has ended (gitops::TakeBackBranch).
  std::vector<gitops::RunBranch> Branches;
};
// The run keeps its own task branches and objects in `git_folders` below its workspace's folder; a command
// started in the sandbox while the run goes on names another, so that the run's stay as the run left them.
inline constexpr std::string_view kRunsGitFolders = "git-branches";
PiSandboxReach PiSandboxReachOf(const Context& ctx, const PiWorkspace& workspace,
                                const AgentInvocation& invocation,
                                const std::vector<std::string>& repositories,
                                std::string_view git_folders = kRunsGitFolders);
// Its policy alone.
sandbox::Policy PiSandboxPolicy(const Context& ctx, const PiWorkspace& workspace,
                                const AgentInvocation& invocation,
                                const std::vector<std::string>& repositories);

}  // namespace qv::runner
