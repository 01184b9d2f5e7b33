#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "gates/sideeffect/sideeffect.h"
#include "platform/db/db.h"

// The side-effect gate as the decision routes reach it: app/ binds the gate's operations here. Each member
// may be empty, which the routes answer as a gate that this worker does not have.
namespace qv::api::decisions {

using sideeffect::GateResult;
using sideeffect::OpenDecision;

struct Gate {
  // The open decision points, newest first, at most `limit`.
  std::function<Result<std::vector<OpenDecision>>(const Context& ctx, db::Pool& pool, int64_t limit)>
      ListOpenDecisions;
  // A verdict on one decision point; the gate's own refusals are {"ok": false, "reason"} answers.
  std::function<Result<json::Object>(const Context& ctx, db::Pool& pool, int64_t decision_id,
                                     std::string_view verdict, std::string_view comment,
                                     const std::optional<json::Object>& edited_payload,
                                     std::string_view resolved_by)>
      ResolveDecision;
  // Classifies the task's action and, when it must wait, opens a decision point for it.
  std::function<Result<GateResult>(const Context& ctx, db::Pool& pool, int64_t task_id,
                                   std::string_view task_key, std::string_view action,
                                   const json::Object& payload, std::optional<int64_t> node_id)>
      RaiseGate;
};

}  // namespace qv::api::decisions
