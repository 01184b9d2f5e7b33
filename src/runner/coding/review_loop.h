#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/coding/briefing.h"
#include "runner/coding/checkout.h"
#include "runner/coding/checks.h"
#include "runner/coding/run.h"
#include "runner/coding/spending.h"
#include "runner/core/review_records.h"
#include "runner/invoke/invocation.h"
#include "runner/metrics/metrics.h"
#include "runner/rotation/rotation.h"

namespace qv::runner::coding {

struct Reviewers {
  ReviewModel First;
  std::optional<ReviewModel> Fallback;  // Never the same as First.
};

Reviewers ChooseReviewers(const TaskRow& task, const ReviewModel& author);

// The runner's side of the review seam: the seam decides on the rounds, and this runs the agents, the commits
// and the checks that it asks for.
class ReviewLoop {
 public:
  ReviewLoop(const CodingRun& run, const TaskCheckout& checkout, const Briefing& briefing, AgentState& agent,
             Spending& spending, Checks& checks, RunMetrics& metrics)
      : run_(run),
        checkout_(checkout),
        briefing_(briefing),
        agent_(agent),
        spending_(spending),
        checks_(checks),
        metrics_(metrics) {}

  // Reviews the attempt's work if the task asks for that. Only a stopped run makes it object.
  Objection Review(const Attempt& attempt);

  // Of the latest review that came to an end.
  const std::optional<ReviewGateResult>& Verdict() const { return verdict_; }
  bool Holds() const { return verdict_ && verdict_->Outcome == kReviewHold; }
  // Whether Review asks reviewers at all.
  bool Runs() const;

 private:
  ReviewGateArgs Args(int64_t run_id) const;
  void BindCallbacks(ReviewGateArgs& args);
  void Emit(int64_t run_id, std::string_view type, const json::Object& payload);
  vendors::AgentResult RunReviewer(int64_t run_id, const ReviewModel& model, const ReviewTurn& turn);
  vendors::AgentResult RunFixer(int64_t run_id, const ReviewTurn& turn);
  vendors::AgentResult Call(std::string_view role, AgentInvocation invocation, const ReviewTurn& turn);
  StringMap<std::string> RuleFiles() const;
  void StampTrailer(std::string_view trailer) const;
  void HandOff(const ReviewGateResult& verdict) const;

  const CodingRun& run_;
  const TaskCheckout& checkout_;
  const Briefing& briefing_;
  AgentState& agent_;
  Spending& spending_;
  Checks& checks_;
  RunMetrics& metrics_;
  std::optional<ReviewGateResult> verdict_;
};

}  // namespace qv::runner::coding
