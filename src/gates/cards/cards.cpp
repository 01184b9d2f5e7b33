/*
 * Sends plan cards to Telegram and turns the presses of their buttons into a decision on the task
 * row. A card goes out with the task id in each button's callback data; the press brings that data
 * back, and the handler checks it, writes the decision, answers the press and rewrites the card.
 * Requests go through one helper that reduces the outcome to a status, on which the callers base
 * their retry as plain text. The database, not this code, holds the state between card and press.
 */
#include "gates/cards/cards.h"

#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "vault/safe_text.h"

namespace qv::cards {
namespace {

constexpr size_t kSummaryChars = 300;
constexpr size_t kFilesShown = 10;
constexpr size_t kStepsShown = 6;
constexpr size_t kStepChars = 100;
// The one status that leads to a second try without Markdown.
constexpr int kBadRequest = 400;

// Built anew for each use, so a changed token or chat applies from the next request on.
telegram::Sender CurrentSender() { return telegram::NewSender(*config::Current(), logging::Default()); }

// The status of the answer, or 0 when there was none.
int TelegramPost(const Context& ctx, const telegram::Sender& sender, std::string_view method,
                 const url::Values& fields) {
  const auto answer = sender.Client.Do(
      ctx, httpx::Post(sender.MethodURL(method), "application/x-www-form-urlencoded", fields.Encode()));
  if (!answer) {
    // An invalid request is left out of the log here, but the caller still gets 0 for it.
    if (!answer.Is(httpx::kErrInvalidRequest)) {
      sender.Log.Error("Telegram send error", {{"method", method}, {"err", answer.error()}});
    }
    return 0;
  }
  // A refusal is logged and its status handed back, so a first try that is then repeated as plain
  // text also leaves a warning.
  if (answer->Status != 200)
    sender.Log.Warn(fmt::format("Telegram {} failed", method), {{"status", answer->Status}});
  return answer->Status;
}

void AnswerCallback(const Context& ctx, std::string_view callback_id, std::string_view text) {
  const telegram::Sender sender = CurrentSender();
  if (sender.Token.empty()) return;
  TelegramPost(ctx, sender, "answerCallbackQuery", {{"callback_query_id", callback_id}, {"text", text}});
}

void EditMessage(const Context& ctx, int64_t message_id, std::string_view text) {
  const telegram::Sender sender = CurrentSender();
  if (sender.Token.empty()) return;
  const std::string id = std::to_string(message_id);
  const std::string body = utf8::Repair(text);
  url::Values fields{
      {"chat_id", sender.ChatID}, {"message_id", id}, {"text", body}, {"parse_mode", "Markdown"}};
  // Without parse_mode the same text is accepted literally, with its asterisks and underscores
  // visible. Other failures are not tried again.
  if (TelegramPost(ctx, sender, "editMessageText", fields) == kBadRequest) {
    fields.Remove("parse_mode");
    TelegramPost(ctx, sender, "editMessageText", fields);
  }
}

// Sets the decision while the plan is undecided; whether this call set it.
Result<bool> DecidePlan(const Context& ctx, db::Pool& pool, int64_t task_id, bool approve, Time at) {
  // Both statements require both columns to be null, so the check and the write are one step in
  // the database: of two presses at the same moment, one changes the row and the other changes
  // none.
  const std::string_view sql =
      approve ? "UPDATE tasks SET plan_approved_at = $2, updated_at = $2 "
                "WHERE id = $1 AND plan_approved_at IS NULL AND plan_rejected_at IS NULL"
              : "UPDATE tasks SET plan_rejected_at = $2, updated_at = $2 "
                "WHERE id = $1 AND plan_approved_at IS NULL AND plan_rejected_at IS NULL";
  const int64_t changed = TRY(pool.Exec(ctx, sql, task_id, at));
  return changed == 1;
}

// `count` must be greater than `shown`, since the unsigned difference would wrap; 12 files with 10
// shown give "2 more".
std::string MoreLine(size_t count, size_t shown) { return fmt::format("  _...and {} more_", count - shown); }

}  // namespace

bool SendWithKeyboard(const Context& ctx, const telegram::Sender& sender, std::string_view text,
                      const Keyboard& keyboard) {
  // A bot that is not set up counts as success, so callers don't treat it as a failed send.
  if (sender.Token.empty()) return true;
  url::Values fields{
      {"chat_id", sender.ChatID}, {"parse_mode", "Markdown"}, {"text", utf8::Repair(sender.Tag(text))}};
  if (!keyboard.empty()) {
    // Telegram takes the keyboard as JSON text inside the form field, so it is encoded here and
    // once more with the form.
    json::Object markup{{"inline_keyboard", json::Value(keyboard)}};
    fields.Set("reply_markup", json::Encode(markup));
  }
  int status = TelegramPost(ctx, sender, "sendMessage", fields);
  if (status == kBadRequest) {
    // Most often Markdown that does not parse, such as a lone underscore in a reason.
    fields.Remove("parse_mode");
    status = TelegramPost(ctx, sender, "sendMessage", fields);
  }
  // Status 0, when no answer came, is a failure like any status other than 200.
  return status == 200;
}

bool SendWithKeyboard(const Context& ctx, std::string_view text, const Keyboard& keyboard) {
  return SendWithKeyboard(ctx, CurrentSender(), text, keyboard);
}

std::string SingleQuoted(std::string_view text) {
  // Backslashes are doubled first. The other way round, the backslash put before a quote would be
  // doubled too and no longer escape it.
  return "'" + ReplaceAll(ReplaceAll(text, "\\", "\\\\"), "'", "\\'") + "'";
}

// Collects the card line by line and joins the lines at the end; an empty string makes a blank
// line. A section without entries is left out together with its heading.
std::string RenderPlanCard(std::string_view task_key, const plan::Plan& plan) {
  // The plan is the agent's text: secrets come out before anything is cut.
  const std::string summary = Cap(vault::Outbound(plan.Summary), kSummaryChars);
  std::vector<std::string> lines{fmt::format("📋 *Plan: {}*", task_key), "",
                                 "*Summary:* " + (summary.empty() ? std::string("(no summary)") : summary),
                                 ""};
  if (const size_t files = plan.FilesToTouch.size(); files > 0) {
    // The heading gives the full count even when the list below it is cut short.
    lines.push_back(fmt::format("*Files ({}):*", files));
    for (size_t i = 0; i < std::min(files, kFilesShown); ++i) {
      lines.push_back(fmt::format("  • `{}`", vault::Outbound(plan.FilesToTouch[i])));
    }
    if (files > kFilesShown) lines.push_back(MoreLine(files, kFilesShown));
    lines.emplace_back();
  }
  if (const size_t steps = plan.Steps.size(); steps > 0) {
    lines.push_back(fmt::format("*Steps ({}):*", steps));
    for (size_t i = 0; i < std::min(steps, kStepsShown); ++i) {
      const plan::PlanStep& step = plan.Steps[i];
      // Doubled braces print as single ones, giving {'n': 3, 'desc': 'it\'s a test'}. The step's
      // own number stands inside, its position in the list outside, and the two may differ.
      const std::string text =
          fmt::format("{{'n': {}, 'desc': {}}}", step.N, SingleQuoted(vault::Outbound(step.Desc)));
      // The limit covers the whole quoted form, not only the description.
      lines.push_back(fmt::format("  {}. {}", i + 1, Cap(text, kStepChars)));
    }
    if (steps > kStepsShown) lines.push_back(MoreLine(steps, kStepsShown));
    lines.emplace_back();
  }
  lines.emplace_back("_Approve or reject this plan:_");
  return Join(lines, "\n");
}

void SendPlanForApproval(const Context& ctx, std::string_view task_key, int64_t task_id,
                         const plan::Plan& plan) {
  // One row of two buttons. The data, such as "plan_approve:7", must keep the form that
  // HandlePlanCallback splits and compares.
  const Keyboard keyboard{{{"✅ Approve", fmt::format("plan_approve:{}", task_id)},
                           {"❌ Reject", fmt::format("plan_reject:{}", task_id)}}};
  // A card that did not arrive only means that the decision has to come another way.
  static_cast<void>(SendWithKeyboard(ctx, RenderPlanCard(task_key, plan), keyboard));
}

// Checks the data's form first, then the row, then the action, and writes last. Each way out
// answers the press once, and the card is edited only after this call itself made the decision.
void HandlePlanCallback(const Context& ctx, db::Pool* pool, std::string_view callback_id,
                        std::string_view data, int64_t message_id) {
  const std::vector<std::string_view> parts = Split(data, ":");
  if (parts.size() != 2) return AnswerCallback(ctx, callback_id, "Invalid action");
  const std::optional<int64_t> task_id = ParseInt(parts[1]);
  if (!task_id) return AnswerCallback(ctx, callback_id, "Invalid task ID");
  using Row = std::tuple<std::string, std::optional<Time>, std::optional<Time>>;
  // A null pool gives an empty row, so it ends in the same answer as an unknown task; so does a
  // failed query. Past that check `pool` is not null.
  const auto row =
      pool
          ? pool->QueryOptional<Row>(
                ctx, "SELECT task_key, plan_approved_at, plan_rejected_at FROM tasks WHERE id = $1", *task_id)
          : Result<std::optional<Row>>(std::nullopt);
  if (!row || !*row) return AnswerCallback(ctx, callback_id, "Task not found");
  const auto& [task_key, approved_at, rejected_at] = **row;
  // Comes before the action is checked, so even an unknown action on a decided plan is told how it
  // was decided.
  if (approved_at || rejected_at) {
    return AnswerCallback(ctx, callback_id, approved_at ? "Already approved" : "Already rejected");
  }
  const std::string_view action = parts[0];
  if (action != "plan_approve" && action != "plan_reject")
    return AnswerCallback(ctx, callback_id, "Unknown action");

  const bool approve = action == "plan_approve";
  // Taken once, so the time in the row and the time on the card are the same.
  const Time now = Clock::System().Now();
  const auto changed = DecidePlan(ctx, *pool, *task_id, approve, now);
  if (!changed) {
    logging::Default().Error("plan decision write failed", {{"action", action}, {"err", changed.error()}});
    return AnswerCallback(ctx, callback_id, "Could not record the decision");
  }
  // Another press may have decided the plan after the row was read. The guarded update changes no
  // row then, and the earlier decision stands.
  if (!*changed) return AnswerCallback(ctx, callback_id, "Already decided");
  AnswerCallback(ctx, callback_id, fmt::format("{} {}", approve ? "Approved" : "Rejected", task_key));
  // Without a message there is no card to rewrite; the decision is already stored and answered.
  if (message_id == 0) return;
  const std::string hhmm = FormatTime(now, "%H:%M");
  EditMessage(ctx, message_id,
              approve ? fmt::format("✅ *Plan approved: {}*\n_Approved at {} UTC_", task_key, hhmm)
                      : fmt::format("❌ *Plan rejected: {}*\n_Rejected at {} UTC_", task_key, hhmm));
}

}  // namespace qv::cards
