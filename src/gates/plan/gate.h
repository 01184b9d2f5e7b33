#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gates/plan/plan.h"
#include "runner/core/seams.h"

// The plan gate of interactive tasks: a read-only planning run, the operator's approval of its plan, and the
// approved plan as a binding block of the implementation prompt. A rejected or unanswered plan fails the
// task.
namespace qv::plan {

// Puts the plan before the operator. It reports nothing: a card that did not arrive only means that the
// decision has to come another way.
using SendForApproval =
    std::function<void(const Context& ctx, std::string_view task_key, int64_t task_id, const Plan& plan)>;

class PlanGate final : public runner::PlanGate {
 public:
  explicit PlanGate(SendForApproval send = {}) : send_(std::move(send)) {}

  // "" when the gate is switched off (plan_gate_enabled), the approved block when the operator approved, and
  // nothing when the task has been failed, or was cancelled while it waited.
  std::optional<std::string> RunPlanGate(const Context& ctx, const runner::Runner& runner,
                                         const runner::PlanGateArgs& args) override;

 private:
  SendForApproval send_;
};

}  // namespace qv::plan
