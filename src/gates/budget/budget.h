#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/decimal.h"
#include "runner/core/seams.h"

// Whether a run may start another attempt within its task's cost and wall-clock caps.
namespace qv::budget {

// "exceeded" when the cost or the time has reached its cap, else "warn" from 80% of either. Under the
// billing mode "max" the cost is not metered and only the time counts.
runner::BudgetCheck CheckBudget(const Decimal& cost_usd, int64_t wall_ms,
                                const std::optional<Decimal>& max_cost_usd,
                                std::optional<int64_t> max_wall_seconds, std::string_view billing_mode);

// The runner's budget seam.
class Budget final : public runner::Budget {
 public:
  runner::BudgetCheck CheckBudget(const Decimal& cost_usd, int64_t wall_ms,
                                  const std::optional<Decimal>& max_cost_usd,
                                  std::optional<int64_t> max_wall_seconds,
                                  std::string_view billing_mode) override {
    return budget::CheckBudget(cost_usd, wall_ms, max_cost_usd, max_wall_seconds, billing_mode);
  }
};

}  // namespace qv::budget
