#include "runner/pi/sandbox.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "backends/vendors/pi/pi.h"
#include "base/crypto.h"
#include "base/text.h"
#include "os/fs.h"
#include "runner/pi/sandbox_policy.h"
#include "runner/pi/session_folder.h"

namespace qv::runner {
namespace {

constexpr std::string_view kUnavailable = "pi_sandbox_unavailable";

}  // namespace

Result<PiSandboxChoice> ResolvePiSandbox(std::string_view mode, const sandbox::Availability& available,
                                         bool unsandboxed) {
  const bool required = mode == "required";
  if (mode == "off") return PiSandboxChoice{.Label = "off"};
  if (unsandboxed && !required) return PiSandboxChoice{.Label = "off (admin task)"};
  if (!available.Kind.empty()) return PiSandboxChoice{.On = true, .Label = available.Kind};
  if (required) return Errorf("{}: {}", kUnavailable, available.Reason);
  return PiSandboxChoice{.Label = "unavailable (" + available.Reason + ")"};
}

Status PiSandbox::Refusal(const Context& ctx, db::Execer* db) const {
  const std::string mode = TRY(settings::ReadPiSandbox(ctx, db).Wrap("{}", kUnavailable));
  TRY(ResolvePiSandbox(mode, Probe(), /*unsandboxed=*/false));
  return {};
}

Result<PiSandboxed> PiSandbox::Wrap(const Context& ctx, db::Execer* db, const PiWorkspace& workspace,
                                    proc::Argv cmd, const AgentInvocation& invocation) const {
  return WrapAs(ctx, db, workspace, std::move(cmd), invocation, /*is_pi=*/true);
}

Result<PiSandboxed> PiSandbox::WrapCommand(const Context& ctx, db::Execer* db, const PiWorkspace& workspace,
                                           proc::Argv cmd, const AgentInvocation& invocation) const {
  return WrapAs(ctx, db, workspace, std::move(cmd), invocation, /*is_pi=*/false);
}

Result<PiSandboxed> PiSandbox::WrapAs(const Context& ctx, db::Execer* db, const PiWorkspace& workspace,
                                      proc::Argv cmd, const AgentInvocation& invocation, bool is_pi) const {
  const std::string mode = TRY(settings::ReadPiSandbox(ctx, db));
  TRY(PreparePiSessionFolder(Or(invocation.SessionID, invocation.NewSessionID)));
  const sandbox::Availability available = Probe();
  PiSandboxChoice choice = TRY(ResolvePiSandbox(mode, available, invocation.Unsandboxed));
  if (!choice.On) return PiSandboxed{.Cmd = std::move(cmd), .Label = std::move(choice.Label)};
  if (is_pi) cmd.front() = Or(vendors::PiBackend().ResolveBin(), cmd.front());
  const std::vector<std::string> repositories =
      TRY(LocalRepositories(ctx, db).Wrap("the registered repositories are unreadable"));
  // A command that the run has the worker start while it goes on leaves the run's branch and objects be.
  const std::string git_folders =
      is_pi ? std::string(kRunsGitFolders) : fmt::format("git-commands/{}", crypto::NewUuid());
  PiSandboxReach reach = PiSandboxReachOf(ctx, workspace, invocation, repositories, git_folders);
  sandbox::Wrapped wrapped =
      TRY(Wrapper(available.Kind, cmd, os::Abs(workspace.Dir).value_or(workspace.Dir), reach.Policy));
  return PiSandboxed{.Cmd = std::move(wrapped.Cmd),
                     .Label = std::move(choice.Label),
                     .DeniedTcpPorts = std::move(wrapped.DeniedTcpPorts),
                     .Branches = std::move(reach.Branches)};
}

}  // namespace qv::runner
