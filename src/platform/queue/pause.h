#pragma once

#include <optional>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"

namespace qv::queue {

// The operator's pause flag. While it is set, no consumer of the database claims a job.
Result<bool> Paused(const Context& ctx, db::Execer& db);

// The flag as it is stored (nothing when no row holds it), and what `Paused` makes of it.
struct PauseFlag {
  bool Paused = false;
  std::optional<json::Value> Stored;
};
Result<PauseFlag> ReadPauseFlag(const Context& ctx, db::Execer& db);

Status SetPaused(const Context& ctx, db::Execer& db, bool paused);

}  // namespace qv::queue
