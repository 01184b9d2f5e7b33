#pragma once

#include <future>
#include <optional>

#include "base/context.h"
#include "context/taskscope/taskscope.h"
#include "context/workspace/workspace.h"
#include "runner/coding/evidence.h"
#include "runner/coding/run.h"
#include "runner/coding/run_skills.h"

namespace qv::runner::coding {

// The briefing's reads of the database and the skill libraries that need nothing of the worktree, and that
// nothing the run does before their use changes, made on a thread of their own from the start of the
// checkout's set-up. The briefing takes each part where it would have read it, and reports there what failed
// in it; what a read threw is thrown again by the call that takes it. Without a thread, each part is read
// when it is taken.
class ReadAhead {
 public:
  struct ReachReads {
    workspace::Rows Workspace;
    taskscope::Rows Scope;
    EvidenceSettings Evidence;  // Read only for a task that does not continue, which alone gathers evidence.
  };
  // An interactive task's prompt follows its plan gate, which waits for the operator, so its part is read
  // then.
  struct PromptReads {
    bool SideEffectGate = false;
    FoundSkills Skills;
  };

  explicit ReadAhead(const CodingRun& run);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Ends what is still at work, and waits for it.
  ~ReadAhead();

  const ReachReads& Reach();
  // Once.
  PromptReads TakePrompt();

 private:
  const CodingRun& run_;
  // The context of the reads made ahead, ended when they are let go.
  CancelScope scope_;
  std::shared_future<ReachReads> reach_;
  std::optional<ReachReads> reach_read_now_;
  // Nothing for the prompt that is read when it is taken; last, so that it ends before the rest goes.
  std::future<std::optional<PromptReads>> reading_;
};

}  // namespace qv::runner::coding
