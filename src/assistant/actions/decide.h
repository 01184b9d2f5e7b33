#pragma once

#include <string>

#include "assistant/actions/store.h"
#include "assistant/chat/sessions.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// What happens once the operator decided on a card: the action runs, if approved, and the agent is told.
namespace qv::actions {

// Performs an approved action by its kind.
Result<std::string> Execute(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                            const Action& action, const chat::EmitFn& emit);

// Reports the decision on the stream, performs an approved action, and returns the message that resumes the
// agent. Results and errors are masked.
std::string Settle(const Context& ctx, db::Pool* pool, const logging::Logger& log, const Action& action,
                   const chat::EmitFn& emit);

// The decision's whole stream: the outcome, then the agent resumed with it when `follow_up` is set.
// `request_ctx` ends when the client leaves.
void RunDecision(const Context& request_ctx, db::Pool* pool, const logging::Logger& log, const Action& action,
                 bool follow_up, const chat::EmitFn& emit, chat::Sessions& sessions);

}  // namespace qv::actions
