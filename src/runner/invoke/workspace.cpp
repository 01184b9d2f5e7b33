/*
 * Looks through a call's folders for those that its program or sandbox cannot fully use, and
 * reports each through the call's own warning. The findings are advice only: CheckWorkspace
 * returns nothing, and one warning does not keep the later checks from running. The two Codex
 * checks apply only to a sandboxed Codex call.
 */
#include "runner/invoke/workspace.h"

#include <fmt/format.h>

#include "backends/vendors/codex/workspace.h"
#include "base/collections.h"
#include "base/text.h"
#include "os/elevation.h"

namespace qv::runner {
namespace {

void WarnOfUngrantedDirs(const AgentCall& call) {
  call.Warn(
      fmt::format("{} CLI has no workspace-directory flag — the {} dependent workspace directory/ies are "
                  "not granted to it explicitly. Use Anthropic or OpenAI for tasks that must edit them.",
                  call.Backend().Label(), call.Request.AddDirs.size()),
      {{"task", call.Request.TaskKey}, {"vendor", call.Backend().Vendor()}});
}

// Only the extra folders are looked at here, not the working folder.
void WarnOfGlobPaths(const AgentCall& call) {
  for (const std::string& dir : vendors::OpenAIGlobPaths(call.Request.AddDirs)) {
    call.Warn(
        fmt::format("Codex sandbox: {} contains glob characters (*?[]), which its permission profile "
                    "cannot express as an exact path. The directory is writable, but its .git metadata is "
                    "not — committing there will fail. Rename the folder to drop those characters.",
                    Quoted(dir)),
        {{"task", call.Request.TaskKey}, {"path", dir}});
  }
}

void WarnOfForeignOwners(const AgentCall& call) {
  // A folder may be both the working one and an extra one, and Unique keeps it from being warned
  // of twice.
  for (const std::string& root : Unique(WorkspaceRoots(call.Request))) {
    // An empty root names no folder, so it is passed over without asking for an owner.
    const auto foreign = root.empty() ? std::nullopt : os::FindForeignOwner(root);
    if (!foreign) continue;
    call.Warn(
        fmt::format(
            "Codex sandbox preflight: {0} is owned by {1}, not by {2} (the account running the worker). "
            "Codex's Windows sandbox grants itself access by rewriting every workspace root's DACL, and "
            "that needs WRITE_DAC, which only the owner holds — so SetNamedSecurityInfoW fails with "
            "error 5, setup refresh reports \"helper_unknown_error: setup refresh had errors\", and no "
            "command in the task can run (not even reading a file). Fix from an elevated prompt: "
            "icacls \"{0}\" /setowner \"{2}\" /T /C",
            root, foreign->Owner, foreign->User),
        {{"task", call.Request.TaskKey}, {"path", root}, {"owner", foreign->Owner}});
  }
}

}  // namespace

std::vector<std::string> WorkspaceRoots(const AgentInvocation& invocation) {
  std::vector<std::string> roots{invocation.WorktreePath};
  AppendAll(roots, invocation.AddDirs);
  return roots;
}

void CheckWorkspace(const AgentCall& call) {
  // This check comes before the return below because it concerns any backend that lacks such a
  // flag.
  if (!call.Request.AddDirs.empty() && !call.Backend().SupportsAddDirs()) WarnOfUngrantedDirs(call);
  if (!call.IsSandboxedCodex()) return;
  WarnOfGlobPaths(call);
  WarnOfForeignOwners(call);
}

}  // namespace qv::runner
