/*
 * Runs the budget check over a table of costs, times, caps and billing modes, and compares both
 * the state and the exact reason text. Rows sit on and just below the thresholds, and some reach
 * both caps at once to fix which reason wins.
 */
#include "gates/budget/budget.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::budget {
namespace {

using runner::BudgetState;

// Dereferences the parse result unchecked, so the text must be a valid decimal.
Decimal D(std::string_view text) { return *Decimal::Parse(text); }

TEST(BudgetCheckTest, TestsBothCapsForExceededBeforeWarning) {
  // Money is kept as text so that a row reads like the message it expects. An absent cap is
  // nullopt, which is not the same as a cap of "0".
  struct Case {
    std::string Cost;
    int64_t WallMs;
    std::optional<std::string> MaxCost;
    std::optional<int64_t> MaxWall;
    std::string Mode;
    BudgetState State;
    std::string Reason;
  };
  // With a cap of 1.50 the warning starts at 1.20, so 1.19 is still fine; with 100 s it starts at
  // 80'000 ms, so 79'999 is. The row with 1.30 and 85'000 ms warns on both caps and reports the
  // cost, which is tested first.
  for (const Case& c : std::vector<Case>{
           {"1.20", 0, "1.50", std::nullopt, "api", BudgetState::kWarn, "cost $1.20 at 80% of $1.50"},
           {"1.50", 0, "1.50", std::nullopt, "api", BudgetState::kExceeded,
            "cost $1.50 exceeded budget $1.50"},
           {"1.19", 0, "1.50", std::nullopt, "api", BudgetState::kOK, ""},
           {"900", 0, "1.50", std::nullopt, "max", BudgetState::kOK, ""},
           {"900", 0, "1.50", std::nullopt, "Max", BudgetState::kExceeded, "cost $900 exceeded budget $1.50"},
           {"0", 0, "0", std::nullopt, "api", BudgetState::kExceeded, "cost $0 exceeded budget $0"},
           {"0", 79'999, std::nullopt, 100, "api", BudgetState::kOK, ""},
           {"0", 80'000, std::nullopt, 100, "api", BudgetState::kWarn, "wall-clock 80s at 80% of 100s"},
           {"0", 100'000, std::nullopt, 100, "api", BudgetState::kExceeded,
            "wall-clock 100s exceeded budget 100s"},
           {"900", 100'400, "1.50", 100, "max", BudgetState::kExceeded,
            "wall-clock 100s exceeded budget 100s"},
           // A cost warning no longer hides a time cap that has been passed.
           {"1.30", 120'000, "1.50", 100, "api", BudgetState::kExceeded,
            "wall-clock 120s exceeded budget 100s"},
           {"1.30", 85'000, "1.50", 100, "api", BudgetState::kWarn, "cost $1.30 at 80% of $1.50"},
           {"1.60", 120'000, "1.50", 100, "api", BudgetState::kExceeded, "cost $1.60 exceeded budget $1.50"},
           {"1000", 999'999'999, std::nullopt, std::nullopt, "api", BudgetState::kOK, ""},
       }) {
    // Stays empty when the row has no cap. A cap of "0" is set and reached at once, as 0 >= 0.
    std::optional<Decimal> cap;
    if (c.MaxCost) cap = D(*c.MaxCost);
    runner::BudgetCheck got = CheckBudget(D(c.Cost), c.WallMs, cap, c.MaxWall, c.Mode);
    // All rows share this one test, so cost and time are printed to tell which row failed.
    EXPECT_EQ(got.State, c.State) << c.Cost << " " << c.WallMs;
    EXPECT_EQ(got.Reason, c.Reason) << c.Cost << " " << c.WallMs;
  }
}

}  // namespace
}  // namespace qv::budget
