#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/thread_group.h"
#include "platform/logging/logger.h"

namespace qv::runner {

// The owner of work that outlasts the run that starts it. Destruction ends that work and waits for it.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(logging::Logger log) : log_(std::move(log)) {}
  ~BackgroundTasks() { running_.Cancel(); }

  // Starts `task` under a context on the clock of `origin` that does not end with it. A crash is logged under
  // the label `what`.
  void Go(const Context& origin, std::string what, std::function<void(const Context& ctx)> task);

  // Waits until the tasks have ended by themselves.
  void Join() { threads_.Join(); }

  // Ends the tasks and waits for them.
  void Stop() {
    running_.Cancel();
    threads_.Join();
  }

 private:
  const logging::Logger log_;
  CancelScope running_ = Context::Background().WithCancel();
  ThreadGroup threads_;
};

}  // namespace qv::runner
