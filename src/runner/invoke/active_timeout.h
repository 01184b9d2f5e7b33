#pragma once

#include <thread>

#include "base/context.h"

namespace qv::runner {

// A time limit that counts ticks of one second and never makes up for missed ones, so that a sleeping machine
// uses none of it. Even a limit of zero lasts until the first tick.
class ActiveTimeout {
 public:
  ActiveTimeout(const Context& parent, Duration limit);
  ~ActiveTimeout() { Stop(); }

  // Ends with the parent, on Stop, or when the limit is used up.
  const Context& Ctx() const { return scope_; }
  void Stop() const { scope_.Cancel(); }

  // Whether it was the limit, or a deadline of the parent, that ended the context.
  bool Expired() const { return scope_.Done() && scope_.Cause().Is(kErrDeadlineExceeded); }

 private:
  void Count(Duration remaining) const;

  const CancelScope scope_;
  std::jthread ticker_;
};

}  // namespace qv::runner
