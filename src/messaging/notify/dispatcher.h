#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "messaging/notify/backend.h"
#include "messaging/notify/events.h"
#include "platform/logging/logger.h"

namespace qv::notify {

// Hides paths and secrets in an event's free text, hands it to every configured channel at once and waits
// for them all. A channel's failure is logged, never reported. Cheap to copy and safe on any thread; without
// backends it does nothing.
struct Dispatcher {
  std::vector<std::shared_ptr<const Backend>> Backends{};
  logging::Logger Log{};

  void Text(const Context& ctx, std::string_view text) const;
  void TaskStart(const Context& ctx, notify::TaskStart event) const;
  void TaskSuccess(const Context& ctx, notify::TaskSuccess event) const;
  void TaskFailed(const Context& ctx, notify::TaskFailed event) const;
  void ModelSwitch(const Context& ctx, const notify::ModelSwitch& event) const;
  void WaitingForQuota(const Context& ctx, const notify::WaitingForQuota& event) const;
  void BudgetWarning(const Context& ctx, notify::BudgetWarning event) const;
  void BudgetExceeded(const Context& ctx, notify::BudgetExceeded event) const;
  void PreflightBlocked(const Context& ctx, notify::PreflightBlocked event) const;
  void ReviewHandoff(const Context& ctx, notify::ReviewHandoff event) const;
  void TaskStateChanged(const Context& ctx, const notify::TaskStateChanged& event) const;
  void OperatorMessage(const Context& ctx, notify::OperatorMessage event) const;
};

}  // namespace qv::notify
