#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "runner/core/runner.h"
#include "runner/core/task_log.h"

// An agent asks before it spends money, sends, publishes or does what cannot be undone. While its question is
// open, its task is suspended.
namespace qv::runner {

// A blocking decision point that nobody has answered.
struct OpenGate {
  int64_t ID = 0;
  std::string Kind;
  std::string ProposedAction;
  std::string ResumeToken;
};

// Whether prompts carry RenderGatePromptBlock.
bool GateEnabled(const Context& ctx, const Runner& runner);

// The task's newest one. Nothing when the gate is switched off or cannot be read; a database that is away is
// waited for while `ctx` lasts, and tried once when it has ended.
std::optional<OpenGate> CheckOpenGate(const Context& ctx, const Runner& runner, int64_t task_id);

// Sends the task back to "pending", unless it is cancelled, and closes the run if it is still open. Both
// writes outlast an outage as final statuses do.
void SuspendForGate(const Context& ctx, const Runner& runner, int64_t task_id, int64_t run_id,
                    const OpenGate& gate, const TaskLog& task_log = {});

}  // namespace qv::runner
