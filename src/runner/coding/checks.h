#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "context/verify/snapshot.h"
#include "runner/coding/attempt.h"
#include "runner/coding/briefing.h"
#include "runner/coding/checkout.h"
#include "runner/coding/diagnosis.h"
#include "runner/coding/ledger.h"
#include "runner/coding/run.h"
#include "runner/coding/spending.h"
#include "runner/core/review_records.h"
#include "runner/rotation/rotation.h"

namespace qv::runner::coding {

// Nothing when the work may go on to the next check. Otherwise the attempt's row is closed, and this is how
// the attempt ends.
using Objection = std::optional<AttemptOutcome>;

// The worker's own checks of what an agent has made. One that sends the agent back leaves it feedback.
class Checks {
 public:
  Checks(const CodingRun& run, TaskCheckout& checkout, const Briefing& briefing, AgentState& agent,
         Spending& spending, Diagnosis& diagnosis, Ledger& ledger)
      : run_(run),
        checkout_(checkout),
        briefing_(briefing),
        agent_(agent),
        spending_(spending),
        diagnosis_(diagnosis),
        ledger_(ledger) {}

  Objection Commit(const Attempt& attempt);
  Objection Verify(const Attempt& attempt);
  Objection RunPreflight(const Attempt& attempt);
  // Begins the preflight's reading of the attempt's committed work, to run beside the checks before it
  // when none of them changes the worktree; RunPreflight of the same attempt then takes its findings.
  void StartPreflight(const Attempt& attempt);
  // Begins the quality check's reading of what the attempt committed, to run beside what the run records
  // before the check, which changes nothing in the worktree. The next quality check of the same attempt
  // takes it; one that runs nothing reads nothing.
  void StartSnapshot(const Attempt& attempt);
  // Like the checks before it, it objects when the run was stopped while it ran.
  Objection CheckMerge(const Attempt& attempt);
  // Objects when the run has been cancelled or its job stopped.
  Objection CheckStopped(const Attempt& attempt);

  // Whether Verify runs any of the repository's commands, which may take long.
  bool RunsCommands() const;
  // The repository's commands alone, without a verdict on the attempt.
  CheckOutcome RunQualityCheck(int64_t run_id);

  // As the last preflight saw them.
  const std::vector<std::string>& ChangedFiles() const { return changed_files_; }
  // Whether the operator has already heard of the failure that ends the run.
  bool OperatorNotified() const { return operator_notified_; }

 private:
  void ReportSkippedVerification(const Attempt& attempt) const;
  AttemptOutcome FailVerification(const Attempt& attempt, const std::string& output);
  AttemptOutcome FailPreflight(const Attempt& attempt, const Preflight& preflight);
  std::optional<Preflight> ReadPreflight() const;

  const CodingRun& run_;
  TaskCheckout& checkout_;
  const Briefing& briefing_;
  AgentState& agent_;
  Spending& spending_;
  Diagnosis& diagnosis_;
  Ledger& ledger_;
  std::vector<std::string> changed_files_;
  bool operator_notified_ = false;
  // Last, so that it is waited for before the rest goes.
  struct PreflightAhead {
    int64_t RunID = 0;
    std::future<std::optional<Preflight>> Findings;
  };
  PreflightAhead preflight_ahead_;
  struct SnapshotAhead {
    int64_t RunID = 0;
    Time StartedAt;
    Instant Began;
    std::future<verify::Snapshot> Reading;

    // Waits for the reading, if it is of that run.
    std::optional<verify::EarlySnapshot> Take(int64_t run_id);
  };
  SnapshotAhead snapshot_ahead_;
};

}  // namespace qv::runner::coding
