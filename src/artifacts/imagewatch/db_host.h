#pragma once

#include "artifacts/imagewatch/host.h"
#include "runner/core/runner.h"

namespace qv::imagewatch {

// The task system of the worker: its tasks and runs in the database, the message bus, and the runner's
// artifact harvest. Turns and notes come from the operator.
class DbWatchHost final : public WatchHost {
 public:
  explicit DbWatchHost(const runner::Runner& runner) : runner_(runner) {}

  Status Enqueue(const Context& ctx, int64_t task_id) override;
  std::optional<FinishedRun> Finished(const Context& ctx, int64_t task_id, int64_t after) override;
  void Harvest(const Context& ctx, int64_t task_id, int64_t run_id, std::string_view task_key,
               std::string_view result_dir) override;
  int64_t LatestRunID(const Context& ctx, int64_t task_id) override;
  void Note(const Context& ctx, std::string_view task_key, std::string_view text) override;
  Status Reopen(const Context& ctx, std::string_view task_key) override;
  Result<int64_t> Send(const Context& ctx, const WatchState& state,
                       std::span<const ImageFile> batch) override;
  Result<std::string> TaskStatus(const Context& ctx, int64_t task_id) override;
  void Unsend(const Context& ctx, int64_t message_id) override;

 private:
  const runner::Runner& runner_;
};

}  // namespace qv::imagewatch
