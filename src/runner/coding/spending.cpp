/*
 * Keeps a run's totals of cost, time and tokens, reports them to the event stream and the logs,
 * and asks the budget seam whether another attempt may start. AccountAttempt adds a finished
 * attempt to the totals; BudgetAllowsAttempt judges those same totals, so an attempt has to be
 * accounted for before the next one is checked.
 */
#include "runner/coding/spending.h"

#include <utility>

#include <fmt/format.h>

#include "backends/vendors/backend.h"
#include "base/text.h"
#include "vault/safe_text.h"

namespace qv::runner::coding {
namespace {

constexpr size_t kMaxRawOutputInLog = 20000;

// The raw output is a substitute for a missing result and is cut to a limit; a result is written
// whole.
void LogAnswer(const TaskLog& log, const vendors::AgentResult& result) {
  if (result.Result.empty()) {
    log.Print("RAW OUTPUT:\n{}\n", vault::Excerpt(result.RawOutput, kMaxRawOutputInLog));
    return;
  }
  // In pieces, since the answer has no limit and formatting would copy it.
  log.Write("RESULT:\n");
  log.Write(result.Result);
  log.Write("\n");
}

}  // namespace

// Time and tokens are added before the billing mode is looked at, so they count under a
// subscription too. There a run of 0.5 reads "~$0.5000 (Max, not charged)", the charge is zero and
// cost_ stays as it was.
Spending::Charge Spending::AddAgentRun(const vendors::AgentResult& result, int64_t duration_ms) {
  wall_ms_ += duration_ms;
  tokens_ += result.Usage;
  if (agent_.Billing == vendors::kModeMax) {
    return {.Text = fmt::format("~${:.4f} (Max, not charged)", result.CostUSD)};
  }
  // Only the text is rounded to four places; the total grows by the unrounded cost.
  Charge charge{Decimal::FromDouble(result.CostUSD), fmt::format("${:.4f}", result.CostUSD)};
  cost_ += charge.Cost;
  return charge;
}

Decimal Spending::AccountAttempt(const Attempt& attempt) {
  const vendors::AgentResult& result = attempt.Result;
  // Must come before ReportTokens, which prints tokens_ as a task total that includes this
  // attempt.
  const Charge charge = AddAgentRun(result, attempt.DurationMS);
  const std::string rule = Repeat("─", 60);
  run_.Log.Print("\n{}\n{} — exit={} turns={} duration={:.0f}s cost={}\n{}\n", rule, attempt.Label(),
                 result.ExitCode, result.NumTurns, SecondsOf(attempt.DurationMS), charge.Text, rule);
  if (result.Usage.Total() > 0) ReportTokens(attempt);
  LogAnswer(run_.Log, result);
  return charge.Cost;
}

void Spending::ReportTokens(const Attempt& attempt) const {
  const vendors::TokenUsage& usage = attempt.Result.Usage;
  const int64_t turns = attempt.Result.NumTurns;
  // Average cached tokens per turn, in whole tokens: 90000 over 4 turns gives 22500. Without turns
  // it is 0, which avoids a division by zero.
  const int64_t resident = turns > 0 ? usage.Cached() / turns : 0;
  run_.Emit("token_usage",
            {{"attempt", attempt.Number},
             {"input", usage.InputTokens},
             {"output", usage.OutputTokens},
             {"cache_write", usage.CacheCreationTokens},
             {"cache_read", usage.CacheReadTokens},
             {"total", usage.Total()},
             {"turns", turns},
             {"cum_total", tokens_.Total()},
             {"resident_est", resident},
             {"backup_attempt", attempt.IsBackup}},
            attempt.RunID);
  run_.Log.Print("[tokens] in={} out={} cache_write={} cache_read={} total={} (task total {})\n",
                 usage.InputTokens, usage.OutputTokens, usage.CacheCreationTokens, usage.CacheReadTokens,
                 usage.Total(), tokens_.Total());
  run_.Worker.Log.Info("Agent token usage", {{"task", run_.Task.TaskKey},
                                             {"attempt", attempt.Number},
                                             {"total", usage.Total()},
                                             {"cache_read", usage.CacheReadTokens},
                                             {"resident_est", resident}});
}

void Spending::ReportTokenTotal() const {
  // A run that used no tokens gets neither the event nor the log line.
  if (tokens_.Empty()) return;
  run_.Emit("token_usage_total", {{"input", tokens_.InputTokens},
                                  {"output", tokens_.OutputTokens},
                                  {"cache_write", tokens_.CacheCreationTokens},
                                  {"cache_read", tokens_.CacheReadTokens},
                                  {"total", tokens_.Total()}});
  run_.Log.Print("\n[tokens] task total: {} (cache_read {}, cache_write {}, in {}, out {})\n",
                 tokens_.Total(), tokens_.CacheReadTokens, tokens_.CacheCreationTokens, tokens_.InputTokens,
                 tokens_.OutputTokens);
}

// Changes nothing, so it can be asked at any time. The limits are the task's own; the usage is
// this object's totals.
BudgetCheck Spending::CheckBudget() const {
  return run_.Seam.Budget->CheckBudget(cost_, wall_ms_, run_.Task.MaxCostUSD, run_.Task.MaxWallSeconds,
                                       agent_.Billing);
}

bool Spending::BudgetAllowsAttempt(const Attempt& attempt) {
  const BudgetCheck budget = CheckBudget();
  if (budget.State == BudgetState::kExceeded) {
    Refuse(attempt, budget.Reason);
    return false;
  }
  // The exchange runs only in the warning state, so the first warning sets the flag and later ones
  // pass silently. A warning still allows the attempt.
  if (budget.State == BudgetState::kWarn && !std::exchange(warned_, true)) Warn(budget.Reason);
  return true;
}

// The part that the warning and the refusal events have in common.
json::Object Spending::BudgetPayload(const std::string& reason) const {
  return {{"reason", reason}, {"cum_cost_usd", cost_.ToDouble()}, {"cum_wall_seconds", SecondsOf(wall_ms_)}};
}

void Spending::Warn(const std::string& reason) const {
  run_.Emit("budget_warning", BudgetPayload(reason));
  run_.Log.Print("\n[budget_warning] {}\n", reason);
  // Unlike the event, the notification carries the task's limits beside the totals.
  run_.Worker.Notify.BudgetWarning(run_.Ctx, {.TaskKey = run_.Task.TaskKey,
                                              .RepoName = run_.Repo.Name,
                                              .Reason = reason,
                                              .CumCost = cost_,
                                              .CumWallMs = wall_ms_,
                                              .MaxCost = run_.Task.MaxCostUSD,
                                              .MaxWall = run_.Task.MaxWallSeconds});
}

void Spending::Refuse(const Attempt& attempt, const std::string& reason) {
  // Kept for Refusal(); a later refusal replaces the reason.
  refusal_ = reason;
  run_.Worker.Log.Warn("Budget exceeded before attempt", {{"attempt", attempt.Number}, {"reason", reason}});
  json::Object payload = BudgetPayload(reason);
  // A backup attempt's event goes out without the limits.
  if (!attempt.IsBackup) {
    const std::optional<Decimal>& max_cost = run_.Task.MaxCostUSD;
    // The key is present even without a cost limit, with null as its value.
    payload.Set("max_cost_usd", max_cost ? json::Value(max_cost->ToDouble()) : json::Value());
    payload.Set("max_wall_seconds", run_.Task.MaxWallSeconds);
  }
  run_.Emit("budget_exceeded", std::move(payload));
  run_.Log.Print("\n[budget_exceeded] {}\n", reason);
}

}  // namespace qv::runner::coding
