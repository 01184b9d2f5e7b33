/*
 * Turns events into short texts for a chat window and hands each to the sender given at
 * construction, whose answer the method returns as its own. Each text that goes out starts with a
 * tag in brackets, except that of SendText, and names the worker through Origin, which reads the
 * current settings on each call. Errors, findings, violation details and message bodies are cut to
 * a length here; other fields, such as Review, Reason and ResultExcerpt, go in as they come. State
 * changes never reach the sender.
 */
#include "messaging/notify/plain_text.h"

#include <cstddef>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "base/time.h"
#include "platform/config/config.h"
#include "vault/redactor.h"

namespace qv::notify {
namespace {

// Shared by the open findings of a review and the violations of a preflight.
constexpr size_t kMaxListed = 5;

// A line for each of the first items and one that counts the rest, each after a line break.
template <class Item, class Describe>
std::string ListLines(const std::vector<Item>& items, Describe describe) {
  // Seven items give five lines and "...+2 more"; exactly five give no count. An empty list gives
  // an empty string, and the text starts with its own line break, so callers append it with no
  // separator.
  std::string lines;
  for (size_t i = 0; i < items.size() && i < kMaxListed; ++i) lines += "\n  - " + describe(items[i]);
  if (items.size() > kMaxListed) lines += fmt::format("\n  ...+{} more", items.size() - kMaxListed);
  return lines;
}

// Serves both budget events, because it uses just the fields they have in common. The limits
// MaxCost and MaxWall of a warning are therefore not shown.
template <class Budget>
std::string BudgetDetails(const Budget& event) {
  // The cast comes before the division to keep the fraction, so the seconds are rounded and not
  // cut: 1600 ms shows as 2s.
  return fmt::format("host={} repo={} cost=${} wall={:.0f}s\n{}", Origin(), event.RepoName,
                     event.CumCost.Fixed(4), static_cast<double>(event.CumWallMs) / 1000, event.Reason);
}

}  // namespace

std::string Origin() { return config::Current()->InstanceLabel(); }

// The count covers all open findings even when the list below it stops at five. The list does not
// end in a line break, so the format adds one before the closing sentence. The text names no host;
// SendReviewHandoff adds that.
std::string ReviewHandoffText(const ReviewHandoff& event) {
  return fmt::format("{} review stopped after {} round(s) ({}), {} blocking finding(s) open{}\n{}",
                     event.TaskKey, event.Rounds, event.Reason, event.Open.size(),
                     ListLines(event.Open, [](const std::string& finding) { return Cap(finding, 160); }),
                     event.Held ? "Not pushed: work kept in the task worktree. Continue resumes it."
                                : "Changes delivered; needs your look.");
}

std::string ScheduleDigest(std::string_view result) {
  // A secret that the cut went through would no longer be recognised.
  return CapWithMarker(Trim(vault::Redact(result).Text), 800, "\n…");
}

bool PlainText::SendText(const Context& ctx, std::string_view text) const {
  return sender_(ctx, fmt::format("{}\n{}", text, Origin()));
}

// The title goes in uncut.
bool PlainText::SendTaskStart(const Context& ctx, const TaskStart& event) const {
  return sender_(
      ctx, fmt::format("[start] {}: {}\nrepo={} agent/worker={}/{} : {} mode={}", event.TaskKey, event.Title,
                       event.RepoName, event.Vendor, event.Model, Origin(), event.Mode));
}

// Cost, vendor, model and session are not part of this text. The pull request and review lines
// appear just when they have content, so a plain run gives two lines.
bool PlainText::SendTaskSuccess(const Context& ctx, const TaskSuccess& event) const {
  std::string text = fmt::format("[OK] {} done ({})", event.TaskKey, event.GitFlow);
  if (!event.PRURL.empty()) text += "\nPR: " + event.PRURL;
  if (!event.Review.empty()) text += "\n" + event.Review;
  // Milliseconds become minutes with one decimal: 90000 shows as 1.5m.
  text += fmt::format("\nhost={} repo={} attempts={} turns={} duration={:.1f}m", Origin(), event.RepoName,
                      event.Attempts, event.Turns, static_cast<double>(event.DurationMs) / 1000 / 60);
  // Both are needed: a scheduled run without an excerpt reads like any other success.
  if (!event.ScheduleName.empty() && !event.ResultExcerpt.empty()) {
    text += fmt::format("\n\n[schedule] {}\n{}", event.ScheduleName, event.ResultExcerpt);
  }
  return sender_(ctx, text);
}

// The error is trimmed before it is cut, so blank lines around it do not use up the 400.
bool PlainText::SendTaskFailed(const Context& ctx, const TaskFailed& event) const {
  return sender_(ctx, fmt::format("[FAIL] {}\nhost={} repo={} attempts={} cost=${}\n\n{}", event.TaskKey,
                                  Origin(), event.RepoName, event.Attempts, event.Cost.Fixed(4),
                                  Cap(Trim(event.ErrorContext), 400)));
}

// Each side reads vendor/model·billing, after the rotation step and the reason, as in "step 1->2
// (reason)".
bool PlainText::SendModelSwitch(const Context& ctx, const ModelSwitch& event) const {
  return sender_(
      ctx,
      fmt::format("[model-switch] {}\nhost={} repo={}\nstep {}->{} ({}): {}/{}·{} -> {}/{}·{}", event.TaskKey,
                  Origin(), event.RepoName, event.StepFrom, event.StepTo, event.Reason, event.FromVendor,
                  event.FromModel, event.FromBilling, event.ToVendor, event.ToModel, event.ToBilling));
}

bool PlainText::SendWaitingForQuota(const Context& ctx, const WaitingForQuota& event) const {
  return sender_(
      ctx,
      fmt::format("[waiting-for-quota] {}\nhost={} repo={}\nevery model is cooling down; parked until {}",
                  event.TaskKey, Origin(), event.RepoName, FormatRFC3339(event.Until)));
}

bool PlainText::SendBudgetWarning(const Context& ctx, const BudgetWarning& event) const {
  return sender_(ctx, fmt::format("[budget-warn] {}\n{}", event.TaskKey, BudgetDetails(event)));
}

bool PlainText::SendBudgetExceeded(const Context& ctx, const BudgetExceeded& event) const {
  return sender_(ctx, fmt::format("[budget-exceeded] {} BLOCKED\n{}", event.TaskKey, BudgetDetails(event)));
}

bool PlainText::SendPreflightBlocked(const Context& ctx, const PreflightBlocked& event) const {
  // A missing kind shows as "unknown" and a missing severity as "hard", so the line keeps its
  // shape.
  const std::string lines = ListLines(event.Violations, [](const Violation& violation) {
    return fmt::format("{}: {} ({})", Or(violation.Kind, "unknown"), Cap(violation.Detail, 150),
                       Or(violation.Severity, "hard"));
  });
  // No space or break stands between host and list, since the list brings its own.
  return sender_(ctx, fmt::format("[preflight-block] {}\nhost={}{}", event.TaskKey, Origin(), lines));
}

// ReviewHandoffText begins with the task key, which thus follows the tag as in the other notices.
bool PlainText::SendReviewHandoff(const Context& ctx, const ReviewHandoff& event) const {
  return sender_(
      ctx, fmt::format("[review] {}\nhost={} repo={}", ReviewHandoffText(event), Origin(), event.RepoName));
}

bool PlainText::SendOperatorMessage(const Context& ctx, const OperatorMessage& event) const {
  // With a subject the header ends in "(kind) — subject", without one it ends after the kind, with
  // no dangling dash.
  const std::string subject = event.Subject.empty() ? "" : " — " + event.Subject;
  return sender_(ctx, fmt::format("[msg from {}@{}] ({}){}\n\n{}", event.FromTaskKey, Origin(), event.Kind,
                                  subject, CapWithMarker(Trim(event.Body), 400, "…")));
}

// False tells the caller that nothing was delivered.
bool PlainText::SendTaskStateChanged(const Context&, const TaskStateChanged&) const { return false; }

}  // namespace qv::notify
