#pragma once

#include <string_view>

#include "base/context.h"
#include "messaging/notify/events.h"

namespace qv::notify {

// A channel that notices go out on. A send is true when the notice was delivered or needs no delivery, and
// false when it failed or the channel does not carry that event. Any thread may call anything.
class Backend {
 public:
  virtual ~Backend() = default;

  // The channel's name in log lines.
  virtual std::string_view Channel() const = 0;
  virtual bool IsConfigured() const = 0;

  virtual bool SendBudgetExceeded(const Context& ctx, const BudgetExceeded& event) const = 0;
  virtual bool SendBudgetWarning(const Context& ctx, const BudgetWarning& event) const = 0;
  virtual bool SendModelSwitch(const Context& ctx, const ModelSwitch& event) const = 0;
  virtual bool SendOperatorMessage(const Context& ctx, const OperatorMessage& event) const = 0;
  virtual bool SendPreflightBlocked(const Context& ctx, const PreflightBlocked& event) const = 0;
  virtual bool SendReviewHandoff(const Context& ctx, const ReviewHandoff& event) const = 0;
  virtual bool SendTaskFailed(const Context& ctx, const TaskFailed& event) const = 0;
  virtual bool SendTaskStart(const Context& ctx, const TaskStart& event) const = 0;
  virtual bool SendTaskStateChanged(const Context& ctx, const TaskStateChanged& event) const = 0;
  virtual bool SendTaskSuccess(const Context& ctx, const TaskSuccess& event) const = 0;
  virtual bool SendText(const Context& ctx, std::string_view text) const = 0;
  virtual bool SendWaitingForQuota(const Context& ctx, const WaitingForQuota& event) const = 0;
};

}  // namespace qv::notify
