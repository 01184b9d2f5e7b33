#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/imagewatch/host.h"
#include "base/guarded.h"

namespace qv::test {

// A task system that the test drives: it answers with the status and the finished run set here, and
// records what the watch asked of it. Copies share their state.
class RecordingWatchHost final : public imagewatch::WatchHost {
 public:
  struct Calls {
    std::string Status = "test";
    std::optional<imagewatch::FinishedRun> Run;
    bool FailStatus = false, FailSend = false, FailReopen = false, FailEnqueue = false;
    bool Throw = false;  // In TaskStatus.
    std::vector<std::vector<imagewatch::ImageFile>> Sent;
    std::vector<std::string> SentTexts;
    std::vector<int64_t> Unsent;
    std::vector<int64_t> Harvested;  // Run ids.
    std::vector<std::string> Notes;
    int64_t Reopened = 0, Enqueued = 0, LatestRun = 0;
  };

  Status Enqueue(const Context& ctx, int64_t task_id) override;
  std::optional<imagewatch::FinishedRun> Finished(const Context& ctx, int64_t task_id,
                                                  int64_t after) override;
  void Harvest(const Context& ctx, int64_t task_id, int64_t run_id, std::string_view task_key,
               std::string_view result_dir) override;
  int64_t LatestRunID(const Context& ctx, int64_t task_id) override;
  void Note(const Context& ctx, std::string_view task_key, std::string_view text) override;
  Status Reopen(const Context& ctx, std::string_view task_key) override;
  Result<int64_t> Send(const Context& ctx, const imagewatch::WatchState& state,
                       std::span<const imagewatch::ImageFile> batch) override;
  Result<std::string> TaskStatus(const Context& ctx, int64_t task_id) override;
  void Unsend(const Context& ctx, int64_t message_id) override;

  std::shared_ptr<Guarded<Calls>> State = std::make_shared<Guarded<Calls>>();
};

}  // namespace qv::test
