#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backends/vendors/result.h"
#include "base/decimal.h"
#include "runner/coding/attempt.h"
#include "runner/coding/run.h"
#include "runner/rotation/rotation.h"

namespace qv::runner::coding {

// What a run has used in money, time and tokens, and whether its budget allows more.
class Spending {
 public:
  struct Charge {
    Decimal Cost;      // Zero under a subscription.
    std::string Text;  // For the task log.
  };

  Spending(const CodingRun& run, const AgentState& agent) : run_(run), agent_(agent) {}

  const Decimal& Cost() const { return cost_; }
  int64_t WallMS() const { return wall_ms_; }
  const vendors::TokenUsage& Tokens() const { return tokens_; }

  Charge AddAgentRun(const vendors::AgentResult& result, int64_t duration_ms);
  void AddWallTime(int64_t duration_ms) { wall_ms_ += duration_ms; }
  // Adds a finished attempt, reports its figures and its answer, and gives what it is charged.
  Decimal AccountAttempt(const Attempt& attempt);
  void ReportTokenTotal() const;

  BudgetCheck CheckBudget() const;
  // Reports a warning once, and a refusal each time.
  bool BudgetAllowsAttempt(const Attempt& attempt);
  // Why an attempt was refused, if one was.
  const std::optional<std::string>& Refusal() const { return refusal_; }

 private:
  void ReportTokens(const Attempt& attempt) const;
  json::Object BudgetPayload(const std::string& reason) const;
  void Warn(const std::string& reason) const;
  void Refuse(const Attempt& attempt, const std::string& reason);

  const CodingRun& run_;
  const AgentState& agent_;
  Decimal cost_;
  int64_t wall_ms_ = 0;
  vendors::TokenUsage tokens_;
  bool warned_ = false;
  std::optional<std::string> refusal_;
};

// Milliseconds as the seconds of a log line or an event.
constexpr double SecondsOf(int64_t milliseconds) { return static_cast<double>(milliseconds) / 1000; }

}  // namespace qv::runner::coding
