#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runner/coding/attempt.h"
#include "runner/coding/briefing.h"
#include "runner/coding/checkout.h"
#include "runner/coding/checks.h"
#include "runner/coding/conversation.h"
#include "runner/coding/delivery.h"
#include "runner/coding/diagnosis.h"
#include "runner/coding/ledger.h"
#include "runner/coding/recovery.h"
#include "runner/coding/review_loop.h"
#include "runner/coding/run.h"
#include "runner/coding/run_skills.h"
#include "runner/coding/spending.h"
#include "runner/rotation/rotation.h"

namespace qv::runner::coding {

// The attempts of a run whose checkout and briefing are ready. It puts the steps of an attempt in order, and
// leaves each of them to the part that holds its state.
class Attempts {
 public:
  Attempts(const CodingRun& run, TaskCheckout& checkout, const Briefing& briefing, AgentState& agent,
           Conversation& conversation, RunSkills& skills, Spending& spending);

  // Goes on until the task has its outcome, is parked or suspended, or the run is stopped. True for a
  // success.
  bool RunAll();

  bool ReviewHolds() const { return review_.Holds(); }

 private:
  RotationSetup RotationNeeds();
  AttemptOutcome RunAttempt(int64_t number, bool is_backup);
  Status Start(Attempt& attempt);
  void RunAuthor(Attempt& attempt, std::string prompt);
  AttemptOutcome Complete(const Attempt& attempt);
  // Starts the delivery's fetch of the default branch beside the checks, at the latest once only the
  // preflight and the merge check are left.
  Objection Examine(const Attempt& attempt, DefaultBranchFetch& fetch);
  AttemptOutcome FailDelivery(const Attempt& attempt, const Error& error);
  std::vector<std::string> ModelsUsed() const;

  const CodingRun& run_;
  TaskCheckout& checkout_;
  const Briefing& briefing_;
  AgentState& agent_;
  Conversation& conversation_;
  RunSkills& skills_;
  Spending& spending_;

  Ledger ledger_{run_, checkout_};
  Diagnosis diagnosis_{run_, agent_};
  Rotation rotation_;
  Recovery recovery_{run_, agent_, rotation_, conversation_, diagnosis_, ledger_};
  Checks checks_{run_, checkout_, briefing_, agent_, spending_, diagnosis_, ledger_};
  ReviewLoop review_{run_, checkout_, briefing_, agent_, spending_, checks_, ledger_.Metrics()};
  bool suspended_ = false;  // At the approval gate.
  Attempt last_;            // The one started last, as far as its label goes.
  int64_t last_step_ = -1;
};

}  // namespace qv::runner::coding
