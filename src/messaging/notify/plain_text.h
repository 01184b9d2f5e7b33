#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "messaging/notify/backend.h"
#include "messaging/notify/events.h"

namespace qv::notify {

// Delivers one text and says whether it arrived.
using TextSender = std::function<bool(const Context& ctx, std::string_view text)>;

// The base of every channel: each event as a short tagged text for a chat window. State changes are not
// carried.
class PlainText : public Backend {
 public:
  explicit PlainText(TextSender sender) : sender_(std::move(sender)) {}

  bool SendBudgetExceeded(const Context& ctx, const BudgetExceeded& event) const override;
  bool SendBudgetWarning(const Context& ctx, const BudgetWarning& event) const override;
  bool SendModelSwitch(const Context& ctx, const ModelSwitch& event) const override;
  bool SendOperatorMessage(const Context& ctx, const OperatorMessage& event) const override;
  bool SendPreflightBlocked(const Context& ctx, const PreflightBlocked& event) const override;
  bool SendReviewHandoff(const Context& ctx, const ReviewHandoff& event) const override;
  bool SendTaskFailed(const Context& ctx, const TaskFailed& event) const override;
  bool SendTaskStart(const Context& ctx, const TaskStart& event) const override;
  bool SendTaskStateChanged(const Context& ctx, const TaskStateChanged& event) const override;
  bool SendTaskSuccess(const Context& ctx, const TaskSuccess& event) const override;
  bool SendText(const Context& ctx, std::string_view text) const override;
  bool SendWaitingForQuota(const Context& ctx, const WaitingForQuota& event) const override;

 private:
  TextSender sender_;
};

// The name of this worker as every notice shows it, from the current settings.
std::string Origin();

// Why the review loop stopped, its first open findings and what became of the work.
std::string ReviewHandoffText(const ReviewHandoff& event);

// The result of a scheduled run, short enough for TaskSuccess::ResultExcerpt.
std::string ScheduleDigest(std::string_view result);

}  // namespace qv::notify
