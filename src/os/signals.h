#pragma once

#include <functional>
#include <memory>

#include "base/result.h"

namespace qv::os {

// While it lives, a request to stop (SIGINT, SIGTERM, Ctrl-C, Ctrl-Break) no longer ends the process but
// calls a function, on an ordinary thread: it may lock, log or cancel a context. The function is not
// running and will not run once the destructor has returned. A process has one at a time.
class StopSignals {
 public:
  static Result<StopSignals> Watch(std::function<void()> on_stop);

  StopSignals(StopSignals&&) noexcept;
  StopSignals& operator=(StopSignals&&) noexcept;
  ~StopSignals();

 private:
  class Hook;
  explicit StopSignals(std::unique_ptr<Hook> hook);

  std::unique_ptr<Hook> hook_;
};

// Makes writing to a closed pipe or socket an error instead of the end of the process.
void IgnoreBrokenPipes();

}  // namespace qv::os
