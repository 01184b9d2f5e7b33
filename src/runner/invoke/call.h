#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backends/vendors/result.h"
#include "base/context.h"
#include "mcp/mcpreg/mount/mount.h"
#include "platform/events/events.h"
#include "platform/logging/logger.h"
#include "platform/proc/proc.h"
#include "runner/core/runner.h"
#include "runner/invoke/invocation.h"
#include "runner/invoke/pi_driver.h"

namespace qv::runner {

// One call of RunAgent, as its steps share it. Private to this folder.
struct AgentCall {
  const Context& Ctx;
  const Runner& Worker;
  AgentInvocation Request;  // The working copy: the prompt and the preset session id change.

  // What the preparation makes, in its order, so that it is undone in reverse.
  mcpreg::Mount Mount;
  std::optional<PiWorkspace> Pi;
  proc::Env Env;
  Hold SecretSession;

  const vendors::Backend& Backend() const { return *Request.Backend; }
  const logging::Logger& Log() const { return Worker.Log; }
  bool IsSandboxedCodex() const;

  void Emit(std::string_view type, const events::Payload& payload) const;
  void EmitLine(std::string_view stream, std::string_view line) const;
  // To the worker's log and to the task's stream.
  void Warn(std::string_view text, logging::Attrs attrs) const;

  proc::Argv BuildCommand() const;
  vendors::AgentResult ErrorResult(std::string text) const;
};

}  // namespace qv::runner
