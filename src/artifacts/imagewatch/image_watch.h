#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "artifacts/imagewatch/watch_set.h"
#include "runner/core/runner.h"

namespace qv::imagewatch {

// The runner's watcher: a task of the image skill watches its folder while it lives, on this host.
class ImageWatch final : public runner::TaskWatcher {
 public:
  explicit ImageWatch(WatchSet& set = RunningWatches()) : set_(set) {}

  // Picks up every active watch of this host whose task is still open; one whose limit passed while the
  // worker was down stops with its note instead.
  void ResumeWatches(const Context& ctx, const runner::Runner& runner) override;
  // A second start of a running watch does nothing, and so does one of a watch that stopped for good. The
  // same folder on the same host goes on from the saved state; another one begins afresh.
  Status StartWatch(const Context& ctx, const runner::Runner& runner,
                    const runner::WatchStart& start) override;
  void StopWatches(Duration grace) override;
  // The copies that the task's unread turns name. Only regular files directly in the task's attachment
  // folder are given, whatever path a message names.
  std::vector<std::string> TurnImages(const Context& ctx, const runner::Runner& runner,
                                      std::string_view task_key) override;

 private:
  std::shared_ptr<Watch> Make(const runner::Runner& runner, WatchState state) const;

  WatchSet& set_;
};

}  // namespace qv::imagewatch
