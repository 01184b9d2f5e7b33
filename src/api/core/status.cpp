/*
 * Collects the tasks that run or wait, the operator's mode and the pause flag into one answer.
 * Either task query ends the request with its error when it fails, while a missing mode reads as
 * autonomous and an unreadable pause flag as not paused.
 */
#include "api/core/status.h"

#include <cstdint>
#include <string>

#include "api/priorities.h"
#include "base/json.h"
#include "platform/queue/pause.h"

namespace qv::api::core {
namespace {

// Priorities count from 1, so 1 takes the label at index 0. A number outside the labels, such as
// 7, is shown as its digits.
std::string PriorityLabel(int64_t priority) {
  if (priority < 1 || priority > std::ssize(kPriorityLabels)) return std::to_string(priority);
  return std::string(kPriorityLabels[priority - 1]);
}

struct TaskLine {
  int64_t ID = 0;
  std::string Key;
  std::string Title;
  std::string Status;
  int64_t Priority = 0;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("priority", PriorityLabel(self.Priority));
    field("status", self.Status);
    field("task_key", self.Key);
    field("title", self.Title);
  }
};

json::Value OperatorMode(const Context& ctx, db::Execer& db) {
  const auto mode = db.QueryOne<json::Value>(ctx, "SELECT value FROM settings WHERE key = 'mode'");
  if (!mode) return "autonomous";
  // A value encoded twice decodes to text that still starts with a quotation mark and needs a
  // second parse. If that parse fails, the value is answered as stored.
  const bool encoded_twice = mode->String().starts_with('"');
  return encoded_twice ? json::Parse(mode->String()).value_or(*mode) : *mode;
}

}  // namespace

Reply WorkerStatus(const Deps& deps, const Request& request) {
  const Context& ctx = request.Ctx;
  db::Pool& pool = *deps.Pool;
  const auto active = TRY(pool.Query<TaskLine>(ctx, R"(
      SELECT id, task_key, title, status, priority FROM tasks WHERE status IN ('running', 'verifying'))"));
  // Sorted by the priority number, not its label, and by id among equals; the active tasks above
  // come in no set order.
  const auto queued = TRY(pool.Query<TaskLine>(ctx, R"(
      SELECT id, task_key, title, status, priority FROM tasks WHERE status IN ('pending', 'queued')
      ORDER BY priority, id)"));
  return WriteJSON(
      200, json::Object{{"worker_running", deps.ConsumerRunning()},
                        {"mode", OperatorMode(ctx, pool)},
                        {"paused", queue::Paused(ctx, pool).value_or(false)},
                        {"active_tasks", active},
                        {"queued_tasks", queued},
                        {"counts", json::Object{{"active", active.size()}, {"queued", queued.size()}}}});
}

}  // namespace qv::api::core
