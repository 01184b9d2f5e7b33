/*
 * Lets each plan through, and says so in the task's log when a log is given.
 */
#include "runner/core/free.h"

namespace qv::runner {

std::optional<std::string> Free::RunPlanGate(const Context& /*ctx*/, const Runner& /*runner*/,
                                             const PlanGateArgs& args) {
  if (args.TaskLog) args.TaskLog("\n[plan_gate] plan approved, proceeding to implementation\n");
  // An empty string, which is not the same answer as nullopt.
  return std::string();
}

}  // namespace qv::runner
