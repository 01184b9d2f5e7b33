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
#include "base/time.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The gate before actions that cannot be taken back. With the setting "side_effect_gate" on, an agent
// posts what it is about to do; a harmless action is allowed at once, any other becomes a decision point
// that the operator approves, rejects or edits, while the runner holds the task suspended.
namespace qv::sideeffect {

inline constexpr std::string_view kSetting = "side_effect_gate";

inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kBlocked = "blocked";

struct GateResult {
  std::string Decision;
  int64_t DecisionID = 0;
  std::string Kind;
  std::string Hint;
  std::string ResumeToken;
  std::string Message;  // For the agent, when blocked.

  static void Fields(auto& self, auto&& field) {
    field("decision", self.Decision);
    field("decision_id", self.DecisionID, json::kOmitEmpty);
    field("kind", self.Kind, json::kOmitEmpty);
    field("hint", self.Hint, json::kOmitEmpty);
    field("resume_token", self.ResumeToken, json::kOmitEmpty);
    field("message", self.Message, json::kOmitEmpty);
  }
};

struct OpenDecision {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string TaskKey;
  std::string Title;
  std::string Kind;
  std::string Severity;
  std::string ProposedAction;
  json::Object Payload;
  std::string Status;
  Time CreatedAt;
  std::string ResumeToken;  // Never filled by the list.

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("task_id", self.TaskID);
    field("task_key", self.TaskKey, json::kOmitEmpty);
    field("title", self.Title, json::kOmitEmpty);
    field("kind", self.Kind);
    field("severity", self.Severity);
    field("proposed_action", self.ProposedAction);
    field("payload", self.Payload);
    field("status", self.Status);
    field("created_at", self.CreatedAt);
    field("resume_token", self.ResumeToken, json::kOmitEmpty);
  }
};

// Read as the runner reads it, so that the agent is shown the gate exactly when it applies. A missing
// setting is off; a failed read is an error, never an open gate.
Result<bool> IsSideEffectGateEnabled(const Context& ctx, db::Execer& db);

// 16 random bytes in unpadded URL-safe Base64: 22 characters.
std::string GenerateResumeToken();

Result<GateResult> RaiseGate(const Context& ctx, db::Pool& pool, const logging::Logger& log, int64_t task_id,
                             std::string_view task_key, std::string_view action, const json::Object& payload,
                             std::optional<int64_t> node_id = std::nullopt);

// Queues a task once its resolution is committed.
using Enqueuer = std::function<Status(const Context& ctx, int64_t task_id)>;

// "approve", "reject" or "edit". Wrong input answers {"ok": false, "reason": ...}; an error is a failure
// of the store, and then nothing is changed.
Result<json::Object> ResolveDecision(const Context& ctx, db::Pool& pool, int64_t decision_id,
                                     std::string_view decision, std::string_view comment,
                                     const std::optional<json::Object>& edited_payload,
                                     std::string_view resolver, const Enqueuer& enqueue);

// Newest first; a limit of 0 or less lists 50.
Result<std::vector<OpenDecision>> ListOpenDecisions(const Context& ctx, db::Execer& db, int64_t limit);

}  // namespace qv::sideeffect
