/*
 * Tells the endpoints registered for a task about its progress, as JSON status updates sent by
 * POST. Each send method picks the metadata and the final flag and hands over to one delivery
 * routine, which reads the endpoints of the newest task with the key, resolves their credentials
 * and posts to one after the other. The state in an update comes from the task row as it is at
 * that moment, not from the event.
 */
#include "messaging/notify/a2a_backend.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/text.h"
#include "base/time.h"
#include "vault/redactor.h"
#include "vault/ref.h"
#include "vault/service.h"

namespace qv::notify {
namespace {

// One row of ConfigsFor: the fields stand in the order of its columns, and the task's own values
// repeat with each endpoint.
struct PushConfig {
  std::string URL;
  std::string Token;
  std::string AuthScheme;
  std::string AuthSecret;
  int64_t TaskID = 0;
  std::optional<int64_t> RepoID;
  std::string Status;
};

// The peer wrote the column and is sent its value, so a reference may name only a peer's secret.
std::string ResolveCredential(const Context& ctx, std::string_view name, std::string_view stored) {
  // A value that is no reference is used as plain text. A reference that cannot be parsed, or is
  // of another kind than peer, becomes empty, and Credentials then leaves its header out.
  if (vault::IsRefValue(stored)) {
    const Result<vault::Ref> ref = vault::ParseRef(stored);
    if (!ref || ref->Kind != "peer") return {};
  }
  std::string value = vault::ResolveRefValue(ctx, stored);
  // Registered even when it was stored in plain, so that the redactor replaces it in later texts
  // by its name.
  vault::RegisterNamed(name, value);
  return value;
}

Result<std::vector<PushConfig>> ConfigsFor(const Context& ctx, db::Execer& db, std::string_view task_key) {
  constexpr std::string_view kQuery = R"(
      SELECT c.url, COALESCE(c.token, ''), COALESCE(c.auth_scheme, ''), COALESCE(c.auth_secret, ''),
             t.id, t.repo_id, t.status
      FROM a2a_push_configs c JOIN tasks t ON t.id = c.task_id
      WHERE t.id = (SELECT max(id) FROM tasks WHERE task_key = $1))";
  std::vector<PushConfig> configs = TRY(db.Query<PushConfig>(ctx, kQuery, task_key));
  for (PushConfig& config : configs) {
    config.Token = ResolveCredential(ctx, "A2A_TOKEN", config.Token);
    config.AuthSecret = ResolveCredential(ctx, "A2A_AUTH_SECRET", config.AuthSecret);
  }
  return configs;
}

// Maps the task's status to the state words of the A2A protocol, which spells "canceled" with one
// l. A status without a mapping gives "unknown" rather than stopping the push.
std::string_view TaskState(std::string_view status) {
  if (IsOneOf(status, {"pending", "queued"})) return "submitted";
  if (IsOneOf(status, {"running", "verifying"})) return "working";
  if (IsOneOf(status, {"test", "done", "retired"})) return "completed";
  if (status == "failed") return "failed";
  if (status == "cancelled") return "canceled";
  if (status == "blocked") return "input-required";
  return "unknown";
}

json::Object StatusUpdate(const PushConfig& config, Time now, bool final, const json::Object& metadata) {
  json::Object update{
      {"kind", "status-update"},
      {"taskId", std::to_string(config.TaskID)},
      {"contextId", config.RepoID ? fmt::format("repo-{}", *config.RepoID) : "no-repo"},
      {"status", json::Object{{"state", TaskState(config.Status)}, {"timestamp", FormatRFC3339(now)}}},
      {"final", final}};
  if (!metadata.empty()) update.Set("metadata", metadata);
  return {{"jsonrpc", "2.0"}, {"result", std::move(update)}};
}

// The token and the authorization are independent, and an endpoint may get both. The scheme is
// compared without regard to case; with one other than bearer or apikey the secret is not sent.
httpx::Headers Credentials(const PushConfig& config) {
  httpx::Headers headers;
  if (!config.Token.empty()) headers.Set("X-A2A-Notification-Token", config.Token);
  if (config.AuthSecret.empty()) return headers;
  if (EqualFold(config.AuthScheme, "bearer")) headers.Set("Authorization", httpx::Bearer(config.AuthSecret));
  if (EqualFold(config.AuthScheme, "apikey")) headers.Set("X-API-Key", config.AuthSecret);
  return headers;
}

}  // namespace

// The base class gets a sender that answers false, so events without an override here are not
// pushed and count as not delivered.
A2APushBackend::A2APushBackend(db::Pool* pool, logging::Logger log, httpx::Client client)
    : PlainText([](const Context&, std::string_view) { return false; }),
      pool_(pool),
      log_(std::move(log)),
      client_(std::move(client)) {}

bool A2APushBackend::Deliver(const Context& ctx, std::string_view task_key, bool final,
                             const json::Object& metadata) const {
  if (pool_ == nullptr) return false;
  const Result<std::vector<PushConfig>> configs = ConfigsFor(ctx, *pool_, task_key);
  if (!configs) {
    log_.Warn("a2a push configs unreadable", {{"task", task_key}, {"err", configs.error()}});
    return false;
  }
  bool delivered = false;
  for (const PushConfig& config : *configs) {
    const Result<httpx::Stream> answer = client_.Open(
        ctx,
        httpx::PostJSON(config.URL, StatusUpdate(config, ctx.Now(), final, metadata), Credentials(config)));
    if (answer) {
      // Gathered with |= so that a later refusal does not undo an earlier success; the loop goes
      // on to the remaining endpoints either way.
      delivered |= answer->OK();
    } else if (!answer.Is(httpx::kErrInvalidRequest)) {
      log_.Warn("a2a push delivery failed", {{"task", task_key}, {"err", answer.error()}});
    }
  }
  return delivered;
}

bool A2APushBackend::SendTaskSuccess(const Context& ctx, const TaskSuccess& event) const {
  return Deliver(ctx, event.TaskKey, true,
                 {{"prUrl", event.PRURL},
                  {"attempts", event.Attempts},
                  {"turns", event.Turns},
                  {"costUsd", event.Cost.ToDouble()},
                  {"durationMs", event.DurationMs}});
}

bool A2APushBackend::SendTaskFailed(const Context& ctx, const TaskFailed& event) const {
  return Deliver(ctx, event.TaskKey, true,
                 {{"attempts", event.Attempts}, {"costUsd", event.Cost.ToDouble()}});
}

bool A2APushBackend::SendBudgetExceeded(const Context& ctx, const BudgetExceeded& event) const {
  return Deliver(ctx, event.TaskKey, false,
                 {{"reason", event.Reason}, {"costUsd", event.CumCost.ToDouble()}});
}

bool A2APushBackend::SendPreflightBlocked(const Context& ctx, const PreflightBlocked& event) const {
  constexpr size_t kMaxKinds = 10;
  // An empty kind becomes "unknown", and at most ten are sent: 12 violations give 10 entries.
  auto kinds =
      Transform(event.Violations, [](const Violation& violation) { return Or(violation.Kind, "unknown"); });
  if (kinds.size() > kMaxKinds) kinds.resize(kMaxKinds);
  return Deliver(ctx, event.TaskKey, false, {{"reason", "pr_preflight"}, {"violations", kinds}});
}

bool A2APushBackend::SendTaskStateChanged(const Context& ctx, const TaskStateChanged& event) const {
  // Empty metadata leaves the "metadata" key out of the update altogether.
  return Deliver(ctx, event.TaskKey, event.Final, {});
}

}  // namespace qv::notify
