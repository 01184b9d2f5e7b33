/*
 * Stores the pause flag as a JSON value in one row of worker_state, read leniently but written as
 * a boolean.
 */
#include "platform/queue/pause.h"

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace qv::queue {
namespace {

constexpr std::string_view kKey = "paused";

// Any number but 0 means paused. Strings lose outer whitespace, then quotes, and case is ignored:
// "TRUE" and "1" pause, "yes" does not.
bool ParsePaused(const json::Value& value) {
  if (value.IsNumber()) return value.Double() != 0;
  if (!value.IsString()) return value.Bool();
  const std::string word = ToLower(Trim(Trim(value.String()), "\""));
  return word == "true" || word == "1";
}

}  // namespace

Result<bool> Paused(const Context& ctx, db::Execer& db) { return TRY(ReadPauseFlag(ctx, db)).Paused; }

Result<PauseFlag> ReadPauseFlag(const Context& ctx, db::Execer& db) {
  PauseFlag flag{.Stored = TRY(db.QueryOptional<json::Value>(
                     ctx, "SELECT value FROM worker_state WHERE key = $1", kKey))};
  // A missing row means not paused, whereas a failed query has already returned its error above.
  flag.Paused = flag.Stored && ParsePaused(*flag.Stored);
  return flag;
}

Status SetPaused(const Context& ctx, db::Execer& db, bool paused) {
  TRY(db.Exec(ctx, R"(
      INSERT INTO worker_state (key, value, updated_at) VALUES ($1, $2, NOW())
      ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = NOW())",
              kKey, json::Value(paused)));
  return {};
}

}  // namespace qv::queue
