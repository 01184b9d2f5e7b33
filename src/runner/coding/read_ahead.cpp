/*
 * Runs one thread that makes two reads in order and hands them over separately: the reach part
 * through a promise, the prompt part as the thread's own result. Reach() and TakePrompt() wait for
 * their part, or make the same read on the calling thread when none was made ahead.
 */
#include "runner/coding/read_ahead.h"

#include <exception>
#include <system_error>
#include <utility>

#include "runner/core/approval_gate.h"

namespace qv::runner::coding {
namespace {

ReadAhead::ReachReads ReadReach(const Context& ctx, const CodingRun& run) {
  db::Pool& pool = run.Worker.Pool;
  ReadAhead::ReachReads reach{.Workspace = workspace::Read(ctx, &pool, run.Task.RepoID.value_or(0)),
                              .Scope = taskscope::ReadRows(ctx, pool, run.Repo.ID, /*capture=*/true)};
  if (!run.Task.IsContinuation) reach.Evidence = ReadEvidenceSettings(ctx, run);
  return reach;
}

ReadAhead::PromptReads ReadPrompt(const Context& ctx, const CodingRun& run) {
  return {.SideEffectGate = GateEnabled(ctx, run.Worker), .Skills = FindSkills(ctx, run)};
}

}  // namespace

ReadAhead::ReadAhead(const CodingRun& run) : run_(run), scope_(run.Ctx.WithCancel()) {
  std::promise<ReachReads> reach;
  std::shared_future<ReachReads> reached = reach.get_future().share();
  try {
    reading_ = std::async(std::launch::async, [this, reach = std::move(reach)]() mutable {
      try {
        reach.set_value(ReadReach(scope_, run_));
      } catch (...) {
        // Kept for Reach() to throw, so a failure here doesn't stop the prompt's reads below.
        reach.set_exception(std::current_exception());
      }
      return run_.MeetsPlanGate() ? std::nullopt : std::optional(ReadPrompt(scope_, run_));
    });
    // Set only once the launch has succeeded. After a failed one reach_ stays invalid, which sends
    // Reach() to its own read.
    reach_ = std::move(reached);
  } catch (const std::system_error&) {
    // No thread: each part is read when it is taken.
  }
}

// What the run never came to take is stopped before it is waited for.
ReadAhead::~ReadAhead() { scope_.Cancel(); }

const ReadAhead::ReachReads& ReadAhead::Reach() {
  if (reach_.valid()) return reach_.get();
  if (!reach_read_now_) reach_read_now_ = ReadReach(run_.Ctx, run_);
  return *reach_read_now_;
}

ReadAhead::PromptReads ReadAhead::TakePrompt() {
  if (reading_.valid()) {
    // get() leaves reading_ invalid, so a second call would read everything again.
    if (std::optional<PromptReads> read = reading_.get()) return std::move(*read);
  }
  return ReadPrompt(run_.Ctx, run_);
}

}  // namespace qv::runner::coding
