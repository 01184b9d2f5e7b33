/*
 * Decides whether an agent's proposed action may go ahead, and carries the operator's answer back
 * to the task. RaiseGate allows the action or stores an open decision point with its event and, if
 * that succeeds, a request to the operator. ResolveDecision closes that decision once, messages
 * the agent, ends the task's open runs, releases its leases and makes it pending again, all in one
 * transaction. The task is queued after the commit. ListOpenDecisions reads the rows that lie
 * between the two steps.
 */
#include "gates/sideeffect/sideeffect.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "context/classify/gate.h"
#include "platform/events/events.h"
#include "platform/settings/store.h"
#include "runner/core/leases.h"
#include "vault/safe_text.h"
#include "vault/secret_scan.h"

namespace qv::sideeffect {
namespace {

constexpr int64_t kDefaultListLimit = 50;

// Goes to the agent as the Message of a blocked result. RaiseGate does not touch the task's row,
// so it is this text that tells the agent to end its turn.
constexpr std::string_view kSuspended =
    "This action requires human approval and has been queued for review. The task is now SUSPENDED — stop "
    "here "
    "and end your turn without performing the action. You will be resumed automatically once a human "
    "approves "
    "it.";

// Maps the operator's verb to the status stored in decision_points. The match is exact: "Approve"
// or an empty string gives nullopt, which ResolveDecision refuses before it opens a transaction.
std::optional<std::string_view> StatusOf(std::string_view decision) {
  if (decision == "approve") return "approved";
  if (decision == "reject") return "rejected";
  if (decision == "edit") return "edited";
  return std::nullopt;
}

// Words the answer for the agent. Whatever is neither "edit" nor "reject" reads as an approval, so
// the caller must have checked the decision with StatusOf first.
std::string VerdictMessage(std::string_view decision, std::string_view kind, std::string_view comment,
                           const std::optional<json::Object>& edited) {
  std::string message;
  if (decision == "edit") {
    message = fmt::format(
        "Your gated **{}** action was APPROVED WITH EDITS. Use the edited parameters in the "
        "decision payload. {}\nProceed.",
        kind, comment);
  } else if (decision == "reject") {
    message = fmt::format(
        "Your gated **{}** action was REJECTED by the user. Do NOT perform it. {}\nFind an "
        "alternative or stop and report why.",
        kind, comment);
  } else {
    message = fmt::format("Your gated **{}** action was APPROVED. {}\nProceed with it now.", kind, comment);
  }
  // The agent reads the message alone, so the edited parameters travel in it.
  if (edited) message += "\n\nEdited decision payload: " + json::Encode(*edited);
  return message;
}

// An answer to wrong input. It travels as a successful Result, which keeps it apart from a failure
// of the store.
json::Object Refused(std::string reason) { return {{"ok", false}, {"reason", std::move(reason)}}; }

}  // namespace

Result<bool> IsSideEffectGateEnabled(const Context& ctx, db::Execer& db) {
  const json::Value value = TRY(settings::GetE(ctx, &db, kSetting, false));
  return settings::ToBool(value, false);
}

std::string GenerateResumeToken() { return crypto::RandomToken(16); }

// Ends in one of three ways: allowed because the setting is off, allowed because the action is
// harmless, or blocked with a decision id and a resume token. An error means that no permission
// was given.
Result<GateResult> RaiseGate(const Context& ctx, db::Pool& pool, const logging::Logger& log, int64_t task_id,
                             std::string_view task_key, std::string_view proposed,
                             const json::Object& payload, std::optional<int64_t> node_id) {
  // With the gate off, the action is neither classified nor recorded, and the kind "disabled"
  // tells this answer from a harmless action's.
  if (!TRY(IsSideEffectGateEnabled(ctx, pool).Wrap("read the side_effect_gate setting"))) {
    return GateResult{
        .Decision = std::string(kAllow), .Kind = "disabled", .Hint = "side_effect_gate is disabled"};
  }
  // The class is taken from the text as the agent wrote it. After the redaction below, use action
  // and details in place of proposed and payload for whatever is stored or shown.
  const classify::GateClass gate = classify::ClassifyGate(proposed);
  // The agent that asks holds the task's secrets; what it wrote is kept and shown without them.
  const std::string action = vault::RedactSecrets(proposed).Text;
  const json::Value details = vault::RedactTexts(json::Value(payload));
  // This event is written through the pool, outside a transaction, since no decision row has to
  // agree with it. The answer does not depend on it.
  if (!gate.Blocks()) {
    events::Emit(ctx, &pool, log, task_id, "gate_resolved",
                 json::Object{{"auto_allow", true}, {"kind", gate.Kind}, {"action", action}});
    return GateResult{.Decision = std::string(kAllow), .Kind = gate.Kind, .Hint = gate.Reason};
  }

  // The decision point, its request to the operator and its event are stored together, so that an outage
  // cannot leave a decision that nobody hears of. The request alone may fail without stopping the rest.
  const std::string token = GenerateResumeToken();
  // Until the commit, each TRY that returns early drops the transaction, and the decision row goes
  // with it.
  db::Tx tx = TRY(pool.Begin(ctx));
  const int64_t id = TRY(tx.QueryOne<int64_t>(ctx, R"(
      INSERT INTO decision_points (task_id, node_id, kind, severity, payload, proposed_action, status, resume_token)
      VALUES ($1, $2, $3, 'blocking', $4, $5, 'open', $6) RETURNING id)",
                                              task_id, node_id, gate.Kind, details, action, token));

  // The lambda catches what its TRYs return, so a failure lands in asked and does not leave
  // RaiseGate.
  const Status asked = [&]() -> Status {
    // A nested transaction works as a savepoint. PostgreSQL refuses further statements after one
    // has failed, so without it a failed request would also stop the event and the commit below.
    db::Tx request = TRY(tx.Begin(ctx));
    TRY(request.Exec(
        ctx, R"(
      INSERT INTO task_messages (from_task_id, from_task_key, to_task_id, to_task_key, kind, subject, body, payload)
      VALUES ($1, $2, NULL, 'operator', 'request', $3, $4, $5))",
        task_id, task_key, fmt::format("Approval needed: {}", gate.Kind),
        fmt::format("Task {} wants to perform a **{}** action:\n\n{}\n\n{}\n\n"
                    "Approve or reject in the inbox (decision #{}).",
                    task_key, gate.Kind, action, gate.Reason, id),
        json::Value(json::Object{{"decision_id", id}, {"kind", gate.Kind}, {"resume_token", token}})));
    return request.Commit(ctx);
  }();
  if (!asked) log.Warn("gate request message failed", {{"task", task_key}, {"err", asked.error()}});
  TRY(events::EmitTx(
          ctx, &tx, task_id, "gate_raised",
          json::Object{{"decision_id", id}, {"kind", gate.Kind}, {"hint", gate.Reason}, {"action", action}})
          .Wrap("record the gate"));
  // The decision becomes visible to the inbox here, and the caller learns its id only if this
  // succeeds.
  TRY(tx.Commit(ctx));
  return GateResult{.Decision = std::string(kBlocked),
                    .DecisionID = id,
                    .Kind = gate.Kind,
                    .Hint = gate.Reason,
                    .ResumeToken = token,
                    .Message = std::string(kSuspended)};
}

// Closes an open decision and hands its task back. The steps share one transaction, so a failure
// in any of them leaves the decision open to be resolved again.
Result<json::Object> ResolveDecision(const Context& ctx, db::Pool& pool, int64_t decision_id,
                                     std::string_view decision, std::string_view comment,
                                     const std::optional<json::Object>& edited_payload,
                                     std::string_view resolver, const Enqueuer& enqueue) {
  const std::optional<std::string_view> status = StatusOf(decision);
  if (!status) return Refused(fmt::format("unknown decision '{}'", decision));
  // One reading of the clock serves the decision, the closed runs and the task, so their times
  // agree.
  const Time now = ctx.Now();
  const std::string by = resolver.empty() ? "operator" : std::string(resolver);

  db::Tx tx = TRY(pool.Begin(ctx));
  using Closed = std::tuple<int64_t, std::string, std::string>;
  // The condition on 'open' makes this update the arbiter. Of two approvals at once, the second
  // waits for the first one's row lock, finds the status 'approved' and gets no row back. The join
  // supplies the task's id and key for the steps below.
  const std::optional<Closed> closed = TRY(tx.QueryOptional<Closed>(ctx, R"(
      UPDATE decision_points d SET status = $2, resolved_at = $3, resolved_by = $4
      FROM tasks t WHERE d.id = $1 AND d.status = 'open' AND t.id = d.task_id
      RETURNING t.id, t.task_key, d.kind)",
                                                                    decision_id, *status, now, by));
  // Nothing was changed, so this lookup merely finds the reason: no such decision, or the status
  // it was closed with.
  if (!closed) {
    const std::optional<std::string> current = TRY(pool.QueryOptional<std::string>(
        ctx, "SELECT status FROM decision_points WHERE id = $1", decision_id));
    if (!current) return Refused(fmt::format("decision {} not found", decision_id));
    return Refused(fmt::format("decision already {}", *current));
  }
  const auto& [task_id, task_key, kind] = *closed;

  // The edited payload replaces the one the agent proposed, and the row keeps no copy of the
  // former.
  if (edited_payload) {
    TRY(tx.Exec(ctx, "UPDATE decision_points SET payload = $2 WHERE id = $1", decision_id,
                json::Value(*edited_payload))
            .Wrap("store the edited payload"));
  }
  // Sent for a rejection too, as the agent has to learn that it must not act. Without an edit,
  // edited_payload is a JSON null, so the key is present either way.
  TRY(tx.Exec(ctx, R"(
      INSERT INTO task_messages (from_task_id, from_task_key, to_task_id, to_task_key, kind, subject, body, payload)
      VALUES (NULL, 'operator', $1, $2, 'response', $3, $4, $5))",
              task_id, task_key, fmt::format("Decision #{}: {}", decision_id, *status),
              VerdictMessage(decision, kind, comment, edited_payload),
              json::Value(json::Object{
                  {"decision_id", decision_id},
                  {"decision", *status},
                  {"edited_payload", edited_payload ? json::Value(*edited_payload) : json::Value()}}))
          .Wrap("message the agent"));
  // Runs still open are closed as 'failed' whatever the decision was, an approval included. Runs
  // that have finished keep their status and time.
  TRY(tx.Exec(ctx,
              "UPDATE task_runs SET status = 'failed', finished_at = $2 WHERE task_id = $1 AND finished_at "
              "IS NULL",
              task_id, now)
          .Wrap("close open runs"));
  // Only the task's own leases: a key repeats across repositories.
  TRY(runner::ReleaseLocks(ctx, tx, task_id).Wrap("release the repo lock"));
  // A task cancelled while it waited stays cancelled.
  const int64_t requeued = TRY(tx.Exec(ctx, R"(
      UPDATE tasks SET is_continuation = true, status = 'pending', suspended_reason = NULL, suspended_at = NULL,
                       updated_at = $2
      WHERE id = $1 AND status <> 'cancelled')",
                                       task_id, now)
                                   .Wrap("requeue the task"));
  // Recorded for a cancelled task as well: its decision is closed although the task is not
  // requeued.
  TRY(events::EmitTx(ctx, &tx, task_id, "gate_resolved",
                     json::Object{{"decision_id", decision_id}, {"status", *status}, {"by", by}})
          .Wrap("record the gate decision"));
  TRY(tx.Commit(ctx));

  // Queued after the commit, so that whoever picks up the task finds it pending with the verdict
  // in place. A cancelled task gives requeued 0 and is not queued. A missing or failing enqueuer
  // gives enqueued false, while the resolution stands and the task stays pending.
  const bool enqueued = requeued > 0 && enqueue && enqueue(ctx, task_id).has_value();
  return json::Object{{"ok", true},
                      {"decision_id", decision_id},
                      {"status", *status},
                      {"task_key", task_key},
                      {"enqueued", enqueued}};
}

// Decisions created at the same moment are ordered by the higher id first, which keeps the order
// stable between calls. The resume token is not selected.
Result<std::vector<OpenDecision>> ListOpenDecisions(const Context& ctx, db::Execer& db, int64_t limit) {
  if (limit <= 0) limit = kDefaultListLimit;
  using Row = std::tuple<int64_t, int64_t, std::string, std::string, std::string, std::string, std::string,
                         json::Value, std::string, Time>;
  const std::vector<Row> rows = TRY(db.Query<Row>(ctx, R"(
      SELECT d.id, d.task_id, COALESCE(t.task_key, ''), COALESCE(t.title, ''), d.kind, d.severity,
             COALESCE(d.proposed_action, ''), d.payload, d.status, d.created_at
      FROM decision_points d JOIN tasks t ON t.id = d.task_id
      WHERE d.status = 'open' ORDER BY d.created_at DESC, d.id DESC LIMIT $1)",
                                                  limit));
  std::vector<OpenDecision> decisions;
  decisions.reserve(rows.size());
  for (const auto& [id, task_id, key, title, kind, severity, action, payload, status, created] : rows) {
    // AsObject gives null for a payload that is not a JSON object, and the list then shows an
    // empty object.
    const json::Object* members = payload.AsObject();
    decisions.push_back({.ID = id,
                         .TaskID = task_id,
                         .TaskKey = key,
                         .Title = title,
                         .Kind = kind,
                         .Severity = severity,
                         .ProposedAction = action,
                         .Payload = members ? *members : json::Object(),
                         .Status = status,
                         .CreatedAt = created});
  }
  return decisions;
}

}  // namespace qv::sideeffect
