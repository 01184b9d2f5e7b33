#pragma once

#include "base/context.h"
#include "platform/sandbox/sandbox.h"
#include "runner/invoke/pi_driver.h"

namespace qv::runner {

// A sandboxed Pi may write to the task's own folders alone. It is kept from the user's credentials, the
// agents' logins, the worker's configuration and vault, the other repositories' mirrors, the database and the
// dashboard.
sandbox::Policy PiSandboxPolicy(const Context& ctx, const PiWorkspace& workspace,
                                const AgentInvocation& invocation);

}  // namespace qv::runner
