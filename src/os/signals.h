#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace qv::os {

// While it lives, a request to stop (SIGINT, SIGTERM, Ctrl-C, Ctrl-Break) no longer ends the process but
// calls a function, on an ordinary thread: it may lock, log or cancel a context. The function is not
// running and will not run once the destructor has returned. A process has one at a time.
class StopSignals {
 public:
  // Is told the signal's name: "terminated" for SIGTERM, else "interrupt". On Windows a console that is
  // being closed counts as "terminated" too, and leaves the process a few seconds.
  using Callback = std::function<void(std::string_view name)>;

  static Result<StopSignals> Watch(Callback on_stop);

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
