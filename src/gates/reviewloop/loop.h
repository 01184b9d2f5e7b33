#pragma once

#include "base/context.h"
#include "runner/core/runner.h"

// The reviewer/fixer loop behind the runner's review seam. Each round a reviewer reads the changes and
// writes its findings into a file; the author's agent, resumed in its session, fixes or declines each one
// and writes its verdicts; the runner's callbacks commit the fixes and re-run the checks. The loop itself
// starts no process, touches no git and reads no task row.
namespace qv::reviewloop {

// Runs the loop to its end: "clean", "handoff" or "hold". Every end is a result, never an error.
runner::ReviewGateResult RunReviewGate(const Context& ctx, const runner::Runner& runner,
                                       const runner::ReviewGateArgs& args);

// The loop as the runner's seam. Stateless: one serves every run.
class ReviewLoopSeam final : public runner::ReviewGate {
 public:
  runner::ReviewGateResult RunReviewGate(const Context& ctx, const runner::Runner& runner,
                                         const runner::ReviewGateArgs& args) override {
    return reviewloop::RunReviewGate(ctx, runner, args);
  }
};

}  // namespace qv::reviewloop
