#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"

// The side-effect gate as the decision routes reach it: app/ binds the gate's operations here. Each member
// may be empty, which the routes answer as a gate that this worker does not have.
namespace qv::api::decisions {

// What a raised gate decided: "allow", or "blocked" with the decision point to wait for.
struct GateResult {
  std::string Decision;
  int64_t DecisionID = 0;
  std::string Kind;
  std::string Hint;
  std::string ResumeToken;
  std::string Message;

  static void Fields(auto& self, auto&& field) {
    field("decision", self.Decision);
    field("decision_id", self.DecisionID, json::kOmitEmpty);
    field("kind", self.Kind, json::kOmitEmpty);
    field("hint", self.Hint, json::kOmitEmpty);
    field("resume_token", self.ResumeToken, json::kOmitEmpty);
    field("message", self.Message, json::kOmitEmpty);
  }
};

// A decision point that waits for the operator's verdict.
struct OpenDecision {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string TaskKey;
  std::string Title;
  std::string Kind;
  std::string Severity;
  std::string ProposedAction;
  json::Value Payload;
  std::string Status;
  Time CreatedAt;
  std::string ResumeToken;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("task_id", self.TaskID);
    field("task_key", self.TaskKey);
    field("title", self.Title);
    field("kind", self.Kind);
    field("severity", self.Severity);
    field("proposed_action", self.ProposedAction);
    field("payload", self.Payload);
    field("status", self.Status);
    field("created_at", self.CreatedAt);
    field("resume_token", self.ResumeToken, json::kOmitEmpty);
  }
};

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
