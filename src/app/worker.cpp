/*
 * Runs a worker's background tasks and takes down what the start-up registered, from a stack of
 * steps that Close empties from the top.
 */
#include "app/worker.h"

namespace qv::app {

void Worker::Go(std::string what, std::function<void(const Context& ctx)> task) {
  logging::Go(tasks_, Log, std::move(what), [this, task = std::move(task)] { task(running_); });
}

void Worker::OnClose(std::move_only_function<void()> step) { close_steps_.push_back(std::move(step)); }

void Worker::OnDrain(std::function<void()> stop) {
  // Captures the index and not a reference, since a later push_back may move the elements. A stop
  // that Drain has already taken is null and is skipped.
  OnClose([this, index = drain_steps_.size()] {
    if (drain_steps_[index]) drain_steps_[index]();
  });
  drain_steps_.push_back(std::move(stop));
}

void Worker::Drain(const std::function<void()>& meanwhile) {
  ThreadGroup stopping;
  for (std::function<void()>& stop : drain_steps_) {
    if (stop) logging::Go(stopping, Log, "shutdown", std::exchange(stop, nullptr));
  }
  meanwhile();
}

void Worker::Close() {
  // The cancel comes before the join, or a task that waits for its context to end would block
  // Close forever.
  running_.Cancel();
  tasks_.Join();
  // Each step is removed once it has run, so the destructor's Close after an explicit one finds
  // nothing left.
  for (; !close_steps_.empty(); close_steps_.pop_back()) close_steps_.back()();
}

}  // namespace qv::app
