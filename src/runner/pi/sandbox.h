#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/sandbox/sandbox.h"
#include "platform/settings/agents.h"
#include "runner/invoke/pi_driver.h"

namespace qv::runner {

struct PiSandboxChoice {
  bool On = false;
  std::string Label;  // See PiSandboxed.
};

// What the operator's mode ("off", "auto" or "required") comes to on this system. `unsandboxed` is the wish
// of an administration task, which "required" overrules.
Result<PiSandboxChoice> ResolvePiSandbox(std::string_view mode, const sandbox::Availability& available,
                                         bool unsandboxed);

// The setting and the system's sandbox together. Both are asked anew on every call; `db` may be null.
struct PiSandbox {
  std::function<decltype(sandbox::Available)> Probe = sandbox::Available;
  std::function<decltype(sandbox::Wrap)> Wrapper = sandbox::Wrap;

  // Fails when the setting cannot be read, or requires a sandbox that is not there.
  Status Refusal(const Context& ctx, db::Execer* db) const;

  // The command as it is to be started: unchanged unless the sandbox is on. Makes the folder of the
  // invocation's session first, the one session folder that the run may write.
  Result<PiSandboxed> Wrap(const Context& ctx, db::Execer* db, const PiWorkspace& workspace, proc::Argv cmd,
                           const AgentInvocation& invocation) const;
  // As Wrap, for another command of the run than Pi itself, which keeps its program.
  Result<PiSandboxed> WrapCommand(const Context& ctx, db::Execer* db, const PiWorkspace& workspace,
                                  proc::Argv cmd, const AgentInvocation& invocation) const;

 private:
  Result<PiSandboxed> WrapAs(const Context& ctx, db::Execer* db, const PiWorkspace& workspace, proc::Argv cmd,
                             const AgentInvocation& invocation, bool is_pi) const;
};

}  // namespace qv::runner
