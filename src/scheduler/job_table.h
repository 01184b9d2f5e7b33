#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "platform/logging/logger.h"

namespace qv::scheduler {

// The body of a job. Its text is shown to the operator as the outcome of the run.
using Handler = std::function<Result<std::string>(const Context&)>;

struct Job {
  std::string Name{};
  std::string Group{};
  std::string Schedule{};  // For the operator: "every 15 minutes".
  Time FirstTime{};
  std::function<Time(Time ended)> NextAfter{};  // Without it the job runs once.
  Handler Body{};
};

struct JobView {
  std::string Name;
  std::string Group;
  std::string Schedule;
  bool IsRunning = false;
  std::optional<std::string> PrevTime;
  std::string NextTime;
  std::string Log;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("group", self.Group);
    field("schedule", self.Schedule);
    field("is_running", self.IsRunning);
    field("prev_time", self.PrevTime);
    field("next_time", self.NextTime);
    field("log", self.Log);
  }
};

// "2026-03-01T09:05:00+00:00", with six fractional digits unless they are all zero.
std::string ISOTime(Time time);
std::optional<std::string> ISOOrNil(std::optional<Time> time);

// Runs named jobs at their times, each on a thread of its own, so a job never overlaps itself. A body that
// fails or crashes runs again at its next time. Safe on any thread.
class JobTable {
 public:
  // `after_last_run`, if given, is called on the thread of a run that has ended when no other runs, unless
  // that run's job was stopped or replaced.
  explicit JobTable(logging::Logger log, std::function<void()> after_last_run = {})
      : log_(std::move(log)), after_last_run_(std::move(after_last_run)) {}
  ~JobTable() { Clear(); }

  // Appends `jobs` and runs them until `ctx` ends. The jobs that `group` had leave the table; their running
  // bodies are cancelled, not waited for.
  void ReplaceGroup(const Context& ctx, std::string_view group, std::vector<Job> jobs);

  // Removes every job and waits for the running bodies. No job may be added meanwhile.
  void Clear();

  std::vector<JobView> Views() const;

  // False for an unknown name. A run in progress absorbs the request.
  bool RunNow(std::string_view name);

  // Cancels the running body. False when there is none.
  bool StopNow(std::string_view name);

 private:
  class Entry;

  std::shared_ptr<Entry> Find(std::string_view name) const;

  const logging::Logger log_;
  const std::function<void()> after_last_run_;
  std::atomic<int> running_ = 0;  // The bodies that run now.
  Guarded<std::vector<std::shared_ptr<Entry>>> entries_;
  ThreadGroup loops_;
};

}  // namespace qv::scheduler
