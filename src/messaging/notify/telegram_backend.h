#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "messaging/notify/events.h"
#include "messaging/notify/plain_text.h"
#include "messaging/telegram/sender.h"

namespace qv::notify {

// Sends its own, richer messages for some events, and says whether it did. Called from several threads.
class RichTelegram {
 public:
  virtual ~RichTelegram() = default;

  virtual bool ModelSwitch(const Context& ctx, const notify::ModelSwitch& event) const = 0;
  virtual bool ReviewHandoff(const Context& ctx, const notify::ReviewHandoff& event) const = 0;
  virtual bool TaskFailed(const Context& ctx, const notify::TaskFailed& event) const = 0;
  virtual bool TaskSuccess(const Context& ctx, const notify::TaskSuccess& event) const = 0;
};

// The operator's chat. It gets outcomes and what needs a person; the other events count as delivered.
class TelegramBackend final : public PlainText {
 public:
  // Plain text takes the place of `rich` when that is null or crashes.
  explicit TelegramBackend(telegram::Sender sender, std::shared_ptr<const RichTelegram> rich = nullptr);

  std::string_view Channel() const override { return "telegram"; }
  bool IsConfigured() const override { return !sender_.Token.empty() && !sender_.ChatID.empty(); }

  bool SendModelSwitch(const Context& ctx, const ModelSwitch& event) const override;
  bool SendReviewHandoff(const Context& ctx, const ReviewHandoff& event) const override;
  bool SendTaskFailed(const Context& ctx, const TaskFailed& event) const override;
  bool SendTaskSuccess(const Context& ctx, const TaskSuccess& event) const override;

  bool SendBudgetExceeded(const Context&, const BudgetExceeded&) const override { return true; }
  bool SendBudgetWarning(const Context&, const BudgetWarning&) const override { return true; }
  bool SendOperatorMessage(const Context&, const OperatorMessage&) const override { return true; }
  bool SendPreflightBlocked(const Context&, const PreflightBlocked&) const override { return true; }
  bool SendTaskStart(const Context&, const TaskStart&) const override { return true; }

 private:
  const telegram::Sender sender_;
  const std::shared_ptr<const RichTelegram> rich_;
};

}  // namespace qv::notify
