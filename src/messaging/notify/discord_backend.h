#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "messaging/notify/events.h"
#include "messaging/notify/plain_text.h"
#include "platform/logging/logger.h"

namespace qv::notify {

// A Discord webhook. Events become embeds; free texts and operator messages are plain content. Nothing is
// retried.
class DiscordBackend final : public PlainText {
 public:
  // The address is a credential, so the redactor is told of it.
  DiscordBackend(std::string webhook_url, logging::Logger log);

  std::string_view Channel() const override { return "discord"; }
  bool IsConfigured() const override { return !webhook_url_.empty(); }

  bool SendBudgetExceeded(const Context& ctx, const BudgetExceeded& event) const override;
  bool SendBudgetWarning(const Context& ctx, const BudgetWarning& event) const override;
  bool SendModelSwitch(const Context& ctx, const ModelSwitch& event) const override;
  bool SendPreflightBlocked(const Context& ctx, const PreflightBlocked& event) const override;
  bool SendReviewHandoff(const Context& ctx, const ReviewHandoff& event) const override;
  bool SendTaskFailed(const Context& ctx, const TaskFailed& event) const override;
  bool SendTaskStart(const Context& ctx, const TaskStart& event) const override;
  bool SendTaskSuccess(const Context& ctx, const TaskSuccess& event) const override;
  bool SendWaitingForQuota(const Context& ctx, const WaitingForQuota& event) const override;

 private:
  struct Embed;

  bool SendEmbed(const Context& ctx, const Embed& embed) const;

  const std::string webhook_url_;
  const logging::Logger log_;
};

}  // namespace qv::notify
