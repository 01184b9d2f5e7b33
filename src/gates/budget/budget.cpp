/*
 * Compares a run's cost and elapsed time with their optional caps and returns a state with its
 * reason. The checks go from the gravest state down, cost before time in each, and the first match
 * returns, so a result carries one reason even when both caps are reached. A cap that is absent
 * matches nothing.
 */
#include "gates/budget/budget.h"

#include <fmt/format.h>

namespace qv::budget {

runner::BudgetCheck CheckBudget(const Decimal& cost_usd, int64_t wall_ms,
                                const std::optional<Decimal>& max_cost_usd,
                                std::optional<int64_t> max_wall_seconds, std::string_view billing_mode) {
  using runner::BudgetState;
  // 0.8 as a decimal, so a cap of 1.50 warns from exactly 1.20.
  const Decimal warn_factor(8, 1);
  // The mode is compared exactly: "Max" is still metered.
  const bool metered = max_cost_usd.has_value() && billing_mode != "max";
  const double seconds = static_cast<double>(wall_ms) / 1000.0;

  // Both caps are tested for "exceeded" before either warns: a warning on one cap must not hide the other.
  if (metered && cost_usd >= *max_cost_usd) {
    return {BudgetState::kExceeded, fmt::format("cost ${} exceeded budget ${}", cost_usd, *max_cost_usd)};
  }
  // The comparison keeps the fraction and only the text is rounded: 100400 ms against 100 s is
  // exceeded and reads "100s".
  if (max_wall_seconds && seconds >= static_cast<double>(*max_wall_seconds)) {
    return {BudgetState::kExceeded,
            fmt::format("wall-clock {:.0f}s exceeded budget {}s", seconds, *max_wall_seconds)};
  }
  if (metered && cost_usd >= *max_cost_usd * warn_factor) {
    return {BudgetState::kWarn, fmt::format("cost ${} at 80% of ${}", cost_usd, *max_cost_usd)};
  }
  if (max_wall_seconds && seconds >= static_cast<double>(*max_wall_seconds) * 0.8) {
    return {BudgetState::kWarn, fmt::format("wall-clock {:.0f}s at 80% of {}s", seconds, *max_wall_seconds)};
  }
  return {};
}

}  // namespace qv::budget
