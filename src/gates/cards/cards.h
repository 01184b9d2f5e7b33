#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "gates/plan/plan.h"
#include "messaging/telegram/sender.h"

namespace qv::db {
class Pool;
}

// Telegram cards with inline buttons, the answers to their presses and the edit of a sent card. Each call
// builds its bot from the current settings, and without a bot token does nothing at all.
namespace qv::cards {

struct Button {
  std::string Text;
  std::string CallbackData;

  static void Fields(auto& self, auto&& field) {
    field("text", self.Text);
    field("callback_data", self.CallbackData);
  }
};
using Keyboard = std::vector<std::vector<Button>>;

// Sends Markdown to the operator's chat, with the buttons when there are any. A text that Telegram refuses
// as Markdown goes once more as plain text, buttons included. Whether Telegram took it; true without a bot.
bool SendWithKeyboard(const Context& ctx, std::string_view text, const Keyboard& keyboard = {});
// As above with a bot of the caller's.
bool SendWithKeyboard(const Context& ctx, const telegram::Sender& sender, std::string_view text,
                      const Keyboard& keyboard);

std::string RenderPlanCard(std::string_view task_key, const plan::Plan& plan);

// The plan card with its buttons "✅ Approve" and "❌ Reject".
void SendPlanForApproval(const Context& ctx, std::string_view task_key, int64_t task_id,
                         const plan::Plan& plan);

// Records the operator's press of a plan card's button in the task row, once, answers it and rewrites the
// card. `message_id` is 0 when the press came without its message. `pool` may be null.
void HandlePlanCallback(const Context& ctx, db::Pool* pool, std::string_view callback_id,
                        std::string_view data, int64_t message_id);

// 'it\'s', as the card quotes a step's description.
std::string SingleQuoted(std::string_view text);

}  // namespace qv::cards
