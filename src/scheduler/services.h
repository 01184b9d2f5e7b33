#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace qv::scheduler {

struct BackfillCounts {
  int64_t Runs = 0;
  int64_t AuthorRows = 0;
  int64_t ReviewerRows = 0;
  bool AlreadyDone = false;
};

// Each answers how many things it removed.
struct KelmJobs {
  std::function<int64_t(const Context&)> ArtifactPurge{};
  std::function<int64_t(const Context&)> CorpusGenerationGC{};
  std::function<int64_t(const Context&)> MemoryArchive{};
  std::function<int64_t(const Context&)> WorkflowRecovery{};  // Counts the workflows it moved on.
};

// What the scheduler needs of the areas above it. Each may be absent.
struct Services {
  // Sends Markdown to the operator's chat, and answers whether it was delivered.
  std::function<bool(const Context&, std::string_view text)> SendText{};
  // Asks the dashboard to enqueue a task, and answers whether it did.
  std::function<bool(const Context&, int64_t task_id)> EnqueueViaWeb{};

  // Each of these is the work of one maintenance job, which is left out without it.
  std::function<Result<std::string>(const Context&)> RunScheduledBackup{};
  std::function<Result<int64_t>(const Context&)> PollOutcomes{};  // Counts the rows it settled.
  std::function<Result<BackfillCounts>(const Context&)> RunBackfill{};
  KelmJobs Kelm{};

  // Called when a run of a job has ended and no other job runs, on the thread of that run; not once a run
  // was stopped, nor while the scheduler stops.
  std::function<void()> AfterLastRun{};
};

}  // namespace qv::scheduler
