/*
 * Turns four kinds of event into Telegram message text and sends it. Each RichTelegram method
 * calls the Render function for its event, passes the text to SendWithKeyboard and returns that
 * call's answer unchanged. The Render functions send nothing themselves, so a card's text can be
 * built without a send. The success card grows line by line and leaves out parts whose fields are
 * empty, while the other three have a fixed set of lines.
 */
#include "gates/cards/rich.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "gates/cards/cards.h"
#include "messaging/notify/plain_text.h"
#include "messaging/notify/session_link.h"

namespace qv::cards {
namespace {

constexpr size_t kErrorChars = 400;

// The task key becomes the label of the session link when there is one. With an empty link the key
// is set in bold instead, so the card never holds a link without a target.
std::string TaskLine(const Context& ctx, const notify::TaskSuccess& event) {
  if (const std::string link = notify::SessionLink(ctx, event.SessionID, event.AgentVendor); !link.empty()) {
    return fmt::format("✅ Task: [{}]({}) completed", event.TaskKey, link);
  }
  return fmt::format("✅ Task: *{}* completed", event.TaskKey);
}

// An empty answer, given for any other GitFlow, tells RenderTaskSuccess to drop both this line and
// the blank line before it.
std::string DeliveryLine(const notify::TaskSuccess& event) {
  if (event.GitFlow == "branch")
    return "🔗 PR: " + (event.PRURL.empty() ? std::string("push failed") : event.PRURL);
  if (event.GitFlow == "commit") return "💾 Commit: directly to the branch";
  if (event.GitFlow == "patch") return "📦 Patch: generated";
  return "";
}

}  // namespace

std::string RenderTaskSuccess(const Context& ctx, const notify::TaskSuccess& event) {
  std::vector<std::string> lines{TaskLine(ctx, event)};
  if (!event.RepoName.empty()) lines.push_back(fmt::format("📦 Repo: `{}`", event.RepoName));
  lines.push_back("🖥️ Host: " + notify::Origin());
  // The cast comes before the divisions so that parts of a minute survive: 90000 ms gives 1.5m,
  // where whole-number division would give 1.
  lines.push_back(fmt::format("⏱ Duration: {:.1f}m", static_cast<double>(event.DurationMs) / 1000 / 60));
  lines.push_back(fmt::format("🔄 Attempts: {} | Turns: {}", event.Attempts, event.Turns));
  // Either part may be missing, so only those present are joined and no stray " - " is left over.
  std::vector<std::string> agent;
  if (!event.Vendor.empty()) agent.push_back(event.Vendor);
  if (!event.Model.empty()) agent.push_back(event.Model);
  if (!agent.empty()) lines.push_back("🤖 Agent: " + Join(agent, " - "));
  if (!event.Review.empty()) lines.push_back("🔎 " + event.Review);
  if (const std::string delivery = DeliveryLine(event); !delivery.empty()) {
    // An empty element becomes a blank line once the lines are joined.
    lines.emplace_back();
    lines.push_back(delivery);
  }
  if (!event.ScheduleName.empty() && !event.ResultExcerpt.empty()) {
    lines.emplace_back();
    // A backtick inside the name would end the code span early, so it is swapped for an
    // apostrophe.
    lines.push_back(fmt::format("📅 Schedule: `{}`", ReplaceAll(event.ScheduleName, "`", "'")));
    lines.emplace_back("```");
    // A fence inside the excerpt would close the block around it, hence the three apostrophes.
    lines.push_back(ReplaceAll(event.ResultExcerpt, "```", "'''"));
    lines.emplace_back("```");
  }
  return Join(lines, "\n");
}

// The error text is capped before the closing fence is added, so a long error cannot cut the fence
// off and leave the block open.
std::string RenderTaskFailed(const notify::TaskFailed& event) {
  return Join(std::vector<std::string>{fmt::format("❌ *{}* FAILED", event.TaskKey), notify::Origin(), "",
                                       fmt::format("📦 Repo: `{}`", event.RepoName),
                                       fmt::format("🔄 Attempts: {} | Cost: ${}", event.Attempts,
                                                   event.Cost.Fixed(4)),
                                       "", "*Error:*", "```", Cap(event.ErrorContext, kErrorChars), "```"},
              "\n");
}

std::string RenderModelSwitch(const notify::ModelSwitch& event) {
  return Join(std::vector<std::string>{fmt::format("🔄 *Model switch {}→{} ({}): {}*", event.StepFrom,
                                                   event.StepTo, event.Reason, event.TaskKey),
                                       notify::Origin(), "", fmt::format("📦 Repo: `{}`", event.RepoName),
                                       fmt::format("{} · {} · {} → {} · {} · {}", event.FromVendor,
                                                   event.FromModel, event.FromBilling, event.ToVendor,
                                                   event.ToModel, event.ToBilling)},
              "\n");
}

std::string RenderReviewHandoff(const notify::ReviewHandoff& event) {
  // The wording is left to ReviewHandoffText; only the sign in front and the origin below are
  // added here.
  return "⚠️ " + notify::ReviewHandoffText(event) + "\n" + notify::Origin();
}

bool RichTelegram::ModelSwitch(const Context& ctx, const notify::ModelSwitch& event) const {
  return SendWithKeyboard(ctx, RenderModelSwitch(event));
}

bool RichTelegram::ReviewHandoff(const Context& ctx, const notify::ReviewHandoff& event) const {
  return SendWithKeyboard(ctx, RenderReviewHandoff(event));
}

bool RichTelegram::TaskFailed(const Context& ctx, const notify::TaskFailed& event) const {
  return SendWithKeyboard(ctx, RenderTaskFailed(event));
}

bool RichTelegram::TaskSuccess(const Context& ctx, const notify::TaskSuccess& event) const {
  return SendWithKeyboard(ctx, RenderTaskSuccess(ctx, event));
}

}  // namespace qv::cards
