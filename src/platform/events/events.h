#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The one writer of task_events, the stream that the dashboard follows. `db` is null in a worker without a
// database, a run id of 0 means no run, and a type has at most 32 characters.
namespace qv::events {

inline constexpr ErrorKind kErrUnavailable{"task event persistence unavailable"};

// An object, usually written in place as {{"status", status}}, or nullptr for an event that has none.
struct Payload {
  Payload(std::initializer_list<json::Object::Entry> members) : Value(json::Object(members)) {}
  Payload(json::Object members) : Value(std::move(members)) {}
  Payload(std::nullptr_t) {}

  json::Value Value;
};

// Best effort: a failure is logged at DEBUG and never disturbs the work that the event describes, nor the
// answer to the request that did it, even when the database was unavailable for the event (db::OutageWatch).
void EmitOn(const Context& ctx, db::Execer* db, const logging::Logger& log, std::optional<int64_t> task_id,
            int64_t run_id, std::string_view type, const Payload& payload);
void Emit(const Context& ctx, db::Execer* db, const logging::Logger& log, int64_t task_id,
          std::string_view type, const Payload& payload);
void EmitRun(const Context& ctx, db::Execer* db, const logging::Logger& log, int64_t task_id, int64_t run_id,
             std::string_view type, const Payload& payload);

// For a caller that must know whether the event was stored.
Status EmitRunChecked(const Context& ctx, db::Execer* db, int64_t task_id, int64_t run_id,
                      std::string_view type, const Payload& payload);

// Written through a transaction, the event commits or rolls back with the change that it records.
Status EmitTx(const Context& ctx, db::Execer* tx, std::optional<int64_t> task_id, std::string_view type,
              const Payload& payload);

}  // namespace qv::events
