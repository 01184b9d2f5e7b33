/*
 * Answers three POST routes on one goal node: expand it in a single reply, expand it as an event
 * stream, or roll it up. Each handler first settles the id and the database through NodeID, and
 * only then calls the planner with *deps.Pool. Both expansions take their status and message from
 * ExpandFailure, so a planner error reads the same as an HTTP refusal and as an error event in a
 * stream that has already begun with 200.
 */
#include "api/goals/routes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/db/errors.h"
#include "platform/httpapi/event_stream.h"
#include "workflows/goals/goals.h"

namespace qv::api::goals {
namespace {

namespace planner = qv::goals;

// An expansion waits at its next progress report while the client has this many events unread.
constexpr size_t kQueuedEvents = 32;

// The id is judged before the pool, so "abc" or "0" gets 400 even without a database. Callers may
// dereference deps.Pool once this has succeeded.
Result<int64_t> NodeID(const Deps& deps, const Request& request) {
  const int64_t id = TRY(OrDetail(request.PathID("id"), 400, "invalid node id"));
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  return id;
}

struct Failure {
  int Status = 500;
  std::string Message;
};

// The first match wins. Only the last branch logs; an outage returns 503 unlogged, and
// StreamExpansion logs that one itself.
Failure ExpandFailure(const Deps& deps, int64_t id, const Error& err) {
  if (err.Is(planner::kErrNodeNotFound)) return {404, fmt::format("node {} not found", id)};
  if (err.Is(planner::kErrNotAnIdea)) return {400, err.Message()};
  if (err.Is(planner::kErrNoUsableDecomposition)) return {502, err.Message()};
  // In the words that every route answers an outage in; the driver's name the server and the login.
  if (db::IsOutage(err)) return {503, "database unavailable"};
  deps.Log.Error("goal expand failed", {{"node_id", id}, {"err", err}});
  return {500, "decompose failed: " + err.Message()};
}

Reply Expand(const Deps& deps, const Request& request) {
  const int64_t id = TRY(NodeID(deps, request));
  // The null callback stands where the stream passes its progress; otherwise both routes make the
  // same planner call.
  const Result<planner::ExpandResult> result =
      planner::ExpandNodeWithProgress(request.Ctx, *deps.Pool, deps.Log, id, nullptr);
  if (!result) {
    const Failure failure = ExpandFailure(deps, id, result.error());
    return DetailErr(failure.Status, failure.Message);
  }
  return WriteJSON(200, *result);
}

// Emits start, then whatever progress the planner reports, then either error or done. Nothing
// follows start if the context has ended by then.
void StreamExpansion(const Deps& deps, int64_t id, const Context& ctx, const httpapi::EmitEvent& emit) {
  emit({{"type", "start"}, {"node_id", id}});
  // Checked before the planner is called, so a request that is already over starts no expansion.
  if (ctx.Done()) return;
  // Holds emit by reference, so it must not be called after this function returns.
  const auto progress = [&emit](std::string_view stage, std::string_view message, int64_t step,
                                int64_t steps) {
    emit({{"type", "progress"}, {"stage", stage}, {"message", message}, {"step", step}, {"steps", steps}});
  };
  const Result<planner::ExpandResult> result =
      planner::ExpandNodeWithProgress(ctx, *deps.Pool, deps.Log, id, progress);
  if (!result) {
    const Failure failure = ExpandFailure(deps, id, result.error());
    // The request log has seen the answer begin with 200, so the details of an outage are logged here.
    if (failure.Status == 503)
      deps.Log.Warn("database unavailable", {{"node_id", id}, {"err", result.error()}});
    emit({{"type", "error"}, {"status", failure.Status}, {"message", failure.Message}});
    return;
  }
  emit({{"type", "done"}, {"result", *result}});
}

Reply ExpandStream(const Deps& deps, const Request& request) {
  const int64_t id = TRY(NodeID(deps, request));
  // The stream lasts as long as the expansion, which may read a long document in several passes.
  return httpapi::StreamSSE(std::bind_front(StreamExpansion, deps, id), kQueuedEvents, Duration::max());
}

// A roll-up can fail in two ways: the planner call returns an error, which is logged and answered
// with 500, or it succeeds with an answer that says why the goal cannot be rolled up.
Reply Rollup(const Deps& deps, const Request& request) {
  const int64_t id = TRY(NodeID(deps, request));
  const Result<json::Object> answer = planner::RollupNode(request.Ctx, *deps.Pool, id);
  if (!answer) {
    deps.Log.Error("goal rollup failed", {{"node_id", id}, {"err", answer.error()}});
    return DetailErr(500, "rollup failed: " + answer.error().Message());
  }
  const std::optional<bool> ok = (*answer)["ok"].AsBool();
  const std::optional<std::string> reason = (*answer)["reason"].AsString();
  // A missing ok counts as not ok, since an empty optional differs from true. Without a reason
  // there is nothing to refuse with, and the answer goes out as it is with 200.
  if (ok != true && reason && !reason->empty()) {
    // The status hangs on the planner's wording: "node 999 not found" gives 404, "children not all
    // done" gives 409. Rewording a reason can change the status.
    return DetailErr(reason->ends_with("not found") ? 404 : 409, *reason);
  }
  return WriteJSON(200, *answer);
}

}  // namespace

// std::bind_front stores its own copy of deps in each handler, so the caller's object need not
// outlive this call.
void Register(Router& router, const Deps& deps) {
  router.Handle("POST /internal/goals/{id}/expand", Access::kLiveToken, std::bind_front(Expand, deps));
  router.Handle("POST /internal/goals/{id}/expand/stream", Access::kLiveToken,
                std::bind_front(ExpandStream, deps));
  router.Handle("POST /internal/goals/{id}/rollup", Access::kLiveToken, std::bind_front(Rollup, deps));
}

}  // namespace qv::api::goals
