#include "platform/events/events.h"

#include "platform/db/outage_watch.h"

namespace qv::events {
namespace {

Status Insert(const Context& ctx, db::Execer* db, std::optional<int64_t> task_id, int64_t run_id,
              std::string_view type, const Payload& payload) {
  if (db == nullptr) return kErrUnavailable;
  TRY(db->Exec(
      ctx, "INSERT INTO task_events (task_id, run_id, event_type, payload) VALUES ($1, $2, $3, $4::jsonb)",
      task_id, run_id == 0 ? std::nullopt : std::optional(run_id), type, payload.Value));
  return {};
}

}  // namespace

void EmitOn(const Context& ctx, db::Execer* db, const logging::Logger& log, std::optional<int64_t> task_id,
            int64_t run_id, std::string_view type, const Payload& payload) {
  if (db == nullptr) return;
  // An outage that takes the event alone is not one that the work it follows met: a request that did its
  // work is answered as done, or its client would do it again.
  db::OutageWatch event;
  event.Survived();
  const Status stored = Insert(ctx, db, task_id, run_id, type, payload);
  if (!stored) log.Debug("task_event emit failed", {{"type", type}, {"err", stored.error()}});
}

void Emit(const Context& ctx, db::Execer* db, const logging::Logger& log, int64_t task_id,
          std::string_view type, const Payload& payload) {
  EmitOn(ctx, db, log, task_id, 0, type, payload);
}

void EmitRun(const Context& ctx, db::Execer* db, const logging::Logger& log, int64_t task_id, int64_t run_id,
             std::string_view type, const Payload& payload) {
  EmitOn(ctx, db, log, task_id, run_id, type, payload);
}

Status EmitRunChecked(const Context& ctx, db::Execer* db, int64_t task_id, int64_t run_id,
                      std::string_view type, const Payload& payload) {
  return Insert(ctx, db, task_id, run_id, type, payload);
}

Status EmitTx(const Context& ctx, db::Execer* tx, std::optional<int64_t> task_id, std::string_view type,
              const Payload& payload) {
  return Insert(ctx, tx, task_id, 0, type, payload);
}

}  // namespace qv::events
