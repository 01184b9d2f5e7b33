/*
 * Declares the class that one run uses to answer failed attempts. It owns nothing but one flag and
 * borrows the run's other parts by reference, so those must outlive it. Its changes to the agent
 * state are seen by whoever shares that state.
 */
#pragma once

#include <string>
#include <string_view>

#include "context/classify/classify.h"
#include "runner/coding/attempt.h"
#include "runner/coding/conversation.h"
#include "runner/coding/diagnosis.h"
#include "runner/coding/ledger.h"
#include "runner/coding/run.h"
#include "runner/rotation/rotation.h"

namespace qv::runner::coding {

// Decides what follows an attempt whose agent has failed, and closes its row.
class Recovery {
 public:
  Recovery(const CodingRun& run, AgentState& agent, Rotation& rotation, Conversation& conversation,
           Diagnosis& diagnosis, Ledger& ledger)
      : run_(run),
        agent_(agent),
        rotation_(rotation),
        conversation_(conversation),
        diagnosis_(diagnosis),
        ledger_(ledger) {}

  AttemptOutcome HandleAgentFailure(const Attempt& attempt);

 private:
  AttemptOutcome ResumeAfterTurnLimit(const Attempt& attempt);
  AttemptOutcome HandleOverflow(const Attempt& attempt, const std::string& failure,
                                const classify::ErrorClass& overflow);
  AttemptOutcome HandleOwnFailure(const Attempt& attempt, const std::string& failure);
  AttemptOutcome BlameProvider(const Attempt& attempt, std::string_view failure, FailureClass kind);
  void Close(const Attempt& attempt, std::string_view failure);

  const CodingRun& run_;
  AgentState& agent_;
  Rotation& rotation_;
  Conversation& conversation_;
  Diagnosis& diagnosis_;
  Ledger& ledger_;
  // Goes from false to true at the first context overflow and is not set back, so one Recovery
  // object compacts the conversation at most once, however many attempts it handles.
  bool overflow_recovered_ = false;
};

}  // namespace qv::runner::coding
