#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "artifacts/imagewatch/state.h"
#include "base/context.h"
#include "base/result.h"

// What an image watch needs of the task system. db_host.h has the worker's; tests bring their own.
namespace qv::imagewatch {

struct FinishedRun {
  int64_t RunID = 0;
  std::string Output;  // The agent's final text.
};

class WatchHost {
 public:
  virtual ~WatchHost() = default;

  // Asks for the task to be run.
  virtual Status Enqueue(const Context& ctx, int64_t task_id) = 0;
  // The newest finished run of the task after the run `after`, if there is one.
  virtual std::optional<FinishedRun> Finished(const Context& ctx, int64_t task_id, int64_t after) = 0;
  // Files the result folder as the task's artifacts of the run.
  virtual void Harvest(const Context& ctx, int64_t task_id, int64_t run_id, std::string_view task_key,
                       std::string_view result_dir) = 0;
  // The task's newest run, or 0.
  virtual int64_t LatestRunID(const Context& ctx, int64_t task_id) = 0;
  // Leaves the task a note. A failure is logged, not returned.
  virtual void Note(const Context& ctx, std::string_view task_key, std::string_view text) = 0;
  // Makes the idle task a pending continuation.
  virtual Status Reopen(const Context& ctx, std::string_view task_key) = 0;
  // Stores the turn for the task, and gives its message's id.
  virtual Result<int64_t> Send(const Context& ctx, const WatchState& state,
                               std::span<const ImageFile> batch) = 0;
  // The task's status; "" when the task is gone.
  virtual Result<std::string> TaskStatus(const Context& ctx, int64_t task_id) = 0;
  // Withdraws a turn that Send stored.
  virtual void Unsend(const Context& ctx, int64_t message_id) = 0;
};

}  // namespace qv::imagewatch
