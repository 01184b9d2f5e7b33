/*
 * Carries out the user's decision on an action the assistant proposed and lets the agent comment
 * on the outcome. RunDecision opens the event stream and has Settle run or reject the action;
 * Settle shows the user the result and returns a message written for the agent. If a follow-up is
 * wanted and the agent's conversation is known, that message resumes it. Failures are told to the
 * user as events and aren't returned, and results and errors are masked before they are shown or
 * passed on.
 */
#include "assistant/actions/decide.h"

#include <chrono>
#include <string>

#include "assistant/actions/params.h"
#include "assistant/actions/script.h"
#include "assistant/actions/write.h"
#include "assistant/agent/agent.h"
#include "assistant/chat/model.h"
#include "backends/llm/events.h"
#include "base/text.h"
#include "skills/authoring/save_draft.h"
#include "vault/keygen.h"
#include "vault/redactor.h"

namespace qv::actions {
namespace {

using namespace std::chrono_literals;

// Sixteen minutes for the action as a whole; the follow-up isn't counted in it.
constexpr Duration kSettleLimit = 960s;

void Output(const chat::EmitFn& emit, std::string_view text) {
  emit({{"type", "action_output"}, {"text", vault::Redact(text).Text}});
}

Result<std::string> ExecVaultKeygen(const Context& ctx, db::Pool* pool, const logging::Logger& log) {
  const vault::VaultKeygenResult result = TRY(vault::GenerateVaultKey(ctx, pool, log));
  // A warning doesn't make the action fail: it follows the summary after a blank line.
  return result.Warning.empty() ? result.Summary : result.Summary + "\n\n" + result.Warning;
}

}  // namespace

Result<std::string> Execute(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                            const Action& action, const chat::EmitFn& emit) {
  // Writes are offered the action first. An empty optional means that the kind isn't one of
  // theirs; a value ends the matter even when it holds an error, so a failed write never falls
  // through to the kinds below.
  if (std::optional<Result<std::string>> written =
          ExecWrite(ctx, pool, log, action.Kind, action.Parameters)) {
    return std::move(*written);
  }
  if (action.Kind == "run_script") return ExecScript(ctx, action, emit);
  if (action.Kind == "skill_save") {
    const std::string name = TextParam(action.Parameters, "name");
    const std::string content = TextParam(action.Parameters, "content");
    const std::string sha = TextParam(action.Parameters, "expected_sha256");
    return skills::SaveSkillDraft(ctx, pool, log, {.Name = name, .Content = content, .ExpectedSHA256 = sha});
  }
  if (action.Kind == "vault_keygen") return ExecVaultKeygen(ctx, pool, log);
  // An unknown kind is an error like any other, so Settle reports it as a failed action.
  return Errorf("this worker cannot execute {}", Quoted(action.Kind));
}

// Speaks to two readers: `emit` shows the user what happened, and the returned text tells the
// agent the same, with instructions on how to answer.
std::string Settle(const Context& ctx, db::Pool* pool, const logging::Logger& log, const Action& action,
                   const chat::EmitFn& emit) {
  const std::string kind = "`" + action.Kind + "`";
  if (action.Decision == "reject") {
    Output(emit, "Rejected — nothing was run.\n");
    return "SYSTEM: the user REJECTED your proposed action " + kind + " (" + action.Summary +
           "). Nothing ran. Do not propose it again or attempt it another way; acknowledge briefly and offer "
           "an "
           "alternative only if they ask.";
  }
  // Sent before the action starts, so the user sees what is running while it runs.
  Output(emit, "▶ " + action.Summary + "\n");
  const Result<std::string> result = Execute(ctx, pool, log, action, emit);
  if (!result) {
    // Masked here as well as in Output, because the text also goes into the agent's message, which
    // doesn't pass through Output.
    const std::string error = vault::Redact(result.error().Message()).Text;
    Output(emit, "\n✗ " + error + "\n");
    return "SYSTEM: the user APPROVED your proposed action " + kind + " and it FAILED.\n\nError:\n" + error +
           "\n\nTell the user what failed and what would fix it, in two sentences at most. Do not retry "
           "without "
           "asking.";
  }
  const std::string text = vault::Redact(*result).Text;
  Output(emit, "\n✓ " + text + "\n");
  return "SYSTEM: the user APPROVED your proposed action " + kind +
         " and it has now been executed.\n\nResult:\n" + text +
         "\n\nConfirm to the user what changed, in two sentences at most, and name anything they must still "
         "do "
         "themselves. Do not propose another action unless they ask.";
}

void RunDecision(const Context& request_ctx, db::Pool* pool, const logging::Logger& log, const Action& action,
                 bool follow_up, const chat::EmitFn& emit, chat::Sessions& sessions) {
  emit({{"type", "session"},
        {"session_id", action.SessionID},
        {"engine", "agent"},
        {"vendor", ""},
        {"model", ""}});
  // The action finishes even when the operator closes the panel.
  const CancelScope settling = request_ctx.Detached().WithTimeout(kSettleLimit);
  // Settling has its own context, while the follow-up below uses the request's: a request that
  // ends can stop the comment but not the action.
  const std::string message = Settle(settling, pool, log, action, emit);
  const auto done = [&] { emit({{"type", "done"}}); };
  // Without a follow-up the agent's message is dropped; the user has already seen the outcome.
  if (!follow_up) return done();
  const std::string cli_session = sessions.CLISessionFor(action.SessionID).value_or("");
  // There is no conversation to resume, but the action is settled by now, so the notice has to say
  // whether it ran.
  if (cli_session.empty()) {
    emit(llm::NoticeEvent(
        action.Decision == "reject"
            ? "Nothing ran, and the agent conversation could not be resumed — ask again to keep "
              "going."
            : "The action ran, but the agent conversation could not be resumed — ask again to keep "
              "going."));
    return done();
  }
  const chat::AssistantLLM choice = chat::ReadAssistantLLM(request_ctx, pool);
  const std::function<void()> detach = sessions.RegisterEmitter(action.SessionID, emit);
  Result<std::string> resumed = agent::RunAssistantAgent(request_ctx, emit, pool,
                                                         {.SessionID = action.SessionID,
                                                          .CLISessionID = cli_session,
                                                          .Vendor = choice.Vendor,
                                                          .Model = choice.Model,
                                                          .Mode = choice.Mode,
                                                          .Message = message});
  // Comes before the result is looked at, so the emitter is dropped on success and on failure
  // alike.
  detach();
  if (resumed) {
    // The id returned by the resumed run is kept, so that the next turn continues from it.
    sessions.RememberCLISession(action.SessionID, *resumed);
    return;
  }
  const std::string error = vault::Redact(resumed.error().Message()).Text;
  log.Warn("assistant action follow-up failed", {{"action", action.ID}, {"err", error}});
  // The std::string in the middle is needed: the text before it is a plain character pointer, and
  // two of those can't be joined with a plus.
  emit(llm::NoticeEvent((action.Decision == "reject" ? "Nothing ran; " : "The action finished; ") +
                        std::string("the agent could not be resumed to comment on it (") + error + ")."));
  done();
}

}  // namespace qv::actions
