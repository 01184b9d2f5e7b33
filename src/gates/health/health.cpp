/*
 * Records cool-downs in the model_health table and looks them up, with one row for each vendor,
 * model and billing mode. Both methods build their key through CutKey, so a mark and a later
 * lookup meet on the same row. Whether a cool-down has ended is judged by the database's clock at
 * the time of the read.
 */
#include "gates/health/health.h"

#include <string>

#include "base/text.h"
#include "runner/core/runner.h"

namespace qv::health {
namespace {

// The widths of the columns, in characters. A lookup cuts alike, or a long model name would never be found.
struct Key {
  std::string Vendor;
  std::string Model;
  std::string Billing;
};

// For example, the billing mode "subscription" is stored and searched as "subscrip".
Key CutKey(std::string_view vendor, std::string_view model, std::string_view billing) {
  return {Cap(vendor, 16), Cap(model, 64), Cap(billing, 8)};
}

}  // namespace

std::optional<Time> ModelHealth::CoolingUntil(const Context& ctx, const runner::Runner& runner,
                                              std::string_view vendor, std::string_view model,
                                              std::string_view billing_mode) {
  const Key key = CutKey(vendor, model, billing_mode);
  const auto until = runner.Pool.QueryOptional<std::optional<Time>>(
      ctx,
      "SELECT cooling_until FROM model_health "
      "WHERE vendor = $1 AND model = $2 AND billing = $3 AND cooling_until > NOW()",
      key.Vendor, key.Model, key.Billing);
  // The outer optional is empty when no row matched, the inner one when the column is NULL; both
  // are checked before the double dereference.
  if (!until || !*until) return std::nullopt;
  return **until;
}

void ModelHealth::MarkCooling(const Context& ctx, const runner::Runner& runner, std::string_view vendor,
                              std::string_view model, std::string_view billing_mode, std::string_view reason,
                              Time until, const vendors::GivenKey& refused) {
  // A zero end means there is nothing to wait for, so neither a row nor a hit is written.
  if (until == Time{}) return;
  const Key key = CutKey(vendor, model, billing_mode);
  // A single statement inserts or updates, so workers marking the same key at once lose no hit.
  // Reason and fingerprint come from the newest mark even when the older, later end is kept.
  const auto marked = runner.Pool.Exec(
      ctx,
      "INSERT INTO model_health (vendor, model, billing, cooling_until, reason, hits, updated_at, "
      "key_fingerprint) VALUES ($1, $2, $3, $4, $5, 1, NOW(), NULLIF($6, '')) "
      "ON CONFLICT (vendor, model, billing) DO UPDATE SET "
      "cooling_until = GREATEST(model_health.cooling_until, EXCLUDED.cooling_until), "
      "reason = EXCLUDED.reason, hits = model_health.hits + 1, updated_at = NOW(), "
      "key_fingerprint = EXCLUDED.key_fingerprint",
      key.Vendor, key.Model, key.Billing, until, Cap(reason, 64), Cap(refused.Fingerprint, 16));
  if (!marked) {
    runner.Log.Warn("model_health: could not record a cooldown",
                    {{"vendor", vendor}, {"model", model}, {"err", marked.error()}});
  }
}

}  // namespace qv::health
