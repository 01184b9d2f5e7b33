#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"

// Webhook triggers: a delivery that the dashboard has received and checked becomes one pending task that runs
// the skill "webhook" on its payload. Mode "plan" calls the skill to say what the event implies; mode "act"
// attaches it to a coding task that does what the event asks, and only for a delivery whose signature was
// verified. The task is not enqueued.
namespace qv::webhooks {

// Refusals, which change nothing. RefusalStatus gives the answer's status.
inline constexpr ErrorKind kErrUnknownToken{"unknown webhook token"};
inline constexpr ErrorKind kErrDisabled{"webhook disabled"};
inline constexpr ErrorKind kErrUnverifiedAct{"an act trigger needs an HMAC secret and a verified signature"};
inline constexpr ErrorKind kErrNoSkill{
    "the webhook skill is not registered or is disabled — open Skills and press Sync; here, register it with "
    "`POST /internal/skills/sync`"};

// 404, 403 or 409 for a refusal above; 0 for any other error.
int RefusalStatus(const Error& error);

struct Delivery {
  std::string Token;
  json::Object Payload;
  std::string Source;  // The sending system, as the dashboard names it.
  std::string Event;
  bool Verified = false;  // A signature was present and matched the trigger's secret.
  // The sender's own name for the delivery, or empty. A delivery of the trigger that was accepted under it
  // before is answered with its task again, and files nothing.
  std::string ID;
};

struct Fired {
  std::string TaskKey;
  int64_t TaskID = 0;
  std::string Trigger;  // Its name.
};

// Files the delivery's task, counts the delivery and records the event "webhook_triggered", all in one
// transaction, with the delivery's id when it has one. A refusal or any failure leaves nothing behind.
Result<Fired> FireWebhook(const Context& ctx, db::Pool& pool, Delivery delivery);

// The operator's instructions for the skill. The default text of a new trigger gives none, and no payload
// value enters them: a placeholder other than {{name}} names the payload's path instead.
std::string RenderInstructions(std::string_view description_template, std::string_view name);

// A source or event name as it may be written into a task: up to 64 letters, digits, "_", ".", ":" and "-";
// anything else gives the empty text.
std::string HeaderToken(std::string_view text);

}  // namespace qv::webhooks
