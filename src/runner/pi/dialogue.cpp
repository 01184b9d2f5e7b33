/*
 * Drives one Pi run by exchanging JSON lines, as a state machine that Handle moves on with each
 * line received. Open asks for the session's stats and state, and the prompt goes out once both
 * are answered. Events then update the outcome until the agent settles, after which the queue is
 * cleared, the stats are read again and the dialogue is finished. Reaching the turn limit clears
 * the queue and aborts on the way there. Steer can pass on operator messages in between, and
 * Envelope sums up the run.
 */
#include "runner/pi/dialogue.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "platform/anon/anon.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::runner {
namespace {

// The ids of the commands whose answers matter.
constexpr std::string_view kStatsStart = "stats-start";
constexpr std::string_view kState = "state";
constexpr std::string_view kPrompt = "prompt";
// Both ids go out with the same `clear_queue` command, and only the id tells whether an abort or
// the closing stats come next. The two stats ids share a command in the same way.
constexpr std::string_view kClearAbort = "clear-abort";
constexpr std::string_view kClearFinal = "clear-final";
constexpr std::string_view kStatsEnd = "stats-end";

constexpr size_t kMaxLoggedText = 2000;
constexpr size_t kMaxLoggedDetail = 200;

// The counters are session totals, so a run's share is their growth. From 100 to 250 gives 150; a
// total that falls from 100 to 40 gives 0, and a negative start counts as 0.
vendors::TokenUsage UsedBetween(const vendors::TokenUsage& start, const vendors::TokenUsage& end) {
  const auto growth = [](int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    return std::max(from, to) - from;
  };
  return {.InputTokens = growth(start.InputTokens, end.InputTokens),
          .OutputTokens = growth(start.OutputTokens, end.OutputTokens),
          .CacheCreationTokens = growth(start.CacheCreationTokens, end.CacheCreationTokens),
          .CacheReadTokens = growth(start.CacheReadTokens, end.CacheReadTokens)};
}

}  // namespace

void PiDialogue::Open() {
  Send(kStatsStart, "get_session_stats");
  Send(kState, "get_state");
}

void PiDialogue::Handle(std::string_view line) {
  // The type has to be checked as well, since an ordinary record may decode as a request too. A
  // line that fits neither form is dropped.
  if (const auto request = json::Decode<PiUIRequest>(line);
      request && request->Type == "extension_ui_request") {
    OnExtensionUI(*request);
  } else if (const auto record = json::Decode<PiRecord>(line)) {
    record->Type == "response" ? OnResponse(*record) : OnEvent(*record);
  }
}

void PiDialogue::Steer() {
  // Operator messages are polled only while the agent is running and can still take them. Once the
  // turn limit is hit or the agent has settled, the queue is being cleared and a new message would
  // be lost with it.
  if (!run_.Poll || !running_ || turn_limited_ || settled_) return;
  const std::string pending = run_.Poll();
  if (IsBlank(pending)) return;
  // Redacting comes first, since masking a path inside a secret would leave the rest of it unrecognised.
  const std::string text = anon::MaskPaths(vault::Redact(pending).Text);
  // The tracker hands out the id under which OnResponse later reports whether the message was
  // accepted.
  Send(steering_.Send(text), "steer", {{"message", text}});
}

// Finishes at once, without the closing stats, so Envelope books no cost or tokens for such a run.
void PiDialogue::Fail(std::string message, std::string_view subtype) {
  outcome_.ErrorMessage = std::move(message);
  outcome_.Subtype = subtype;
  finished_ = true;
}

void PiDialogue::ReportUndelivered() const {
  const std::vector<std::string> texts = steering_.Undelivered();
  if (texts.empty() || !run_.Undelivered) return;
  LogLine(
      fmt::format("[steer] {} operator message(s) not delivered, carried to the next attempt", texts.size()));
  run_.Undelivered(Join(texts, "\n\n"));
}

vendors::PiEnvelope PiDialogue::Envelope() const {
  vendors::PiEnvelope envelope = outcome_;
  envelope.SessionID = run_.SessionID;
  // Replaces whatever error the last assistant message left in the outcome.
  if (turn_limited_) {
    envelope.Subtype = "error_max_turns";
    envelope.ErrorMessage = fmt::format("turn limit reached after {} turns", envelope.Turns);
  }
  // A reopened session's totals include earlier attempts, so usage is set only when there is a
  // reading from both ends.
  if (start_stats_ && end_stats_) {
    envelope.CostUSD = vendors::CostUSD(end_stats_->Cost - start_stats_->Cost);
    envelope.Usage = UsedBetween(start_stats_->Tokens, end_stats_->Tokens);
  }
  return envelope;
}

void PiDialogue::Send(std::string_view id, std::string_view type, json::Object members) {
  // Noted before the command leaves, so that its answer is recognised however soon it comes.
  // Messages that expect no answer go through Post alone.
  awaited_.emplace(id);
  Post(id, type, std::move(members));
}

void PiDialogue::Post(std::string_view id, std::string_view type, json::Object members) const {
  members.Set("id", id);
  members.Set("type", type);
  send_(json::Encode(members));
}

void PiDialogue::LogLine(std::string_view line) const {
  // Log text from this class leaves through here, so redaction does not depend on each caller.
  if (run_.Line && !IsBlank(line)) run_.Line(vault::Redact(line).Text);
}

// Nobody is there to answer a dialog, and Pi would wait for ever.
void PiDialogue::OnExtensionUI(const PiUIRequest& request) const {
  // Other methods get no reply and are passed over.
  if (!IsOneOf(request.Method, {"input", "editor", "select", "confirm"})) return;
  Post(request.ID, "extension_ui_response", {{"cancelled", true}});
  // A title that is not a JSON string is logged as it was received.
  const std::string title = json::Decode<std::string>(request.Title.Text).value_or(request.Title.Text);
  LogLine(fmt::format("[pi] dismissed extension dialog {} {}", request.Method,
                      Quoted(vault::Excerpt(title, kMaxLoggedDetail))));
}

void PiDialogue::OnResponse(const PiRecord& response) {
  // A second answer, or one to nothing that was asked, would move the run on as if Pi had reached that step.
  if (awaited_.erase(response.ID) == 0) return;
  if (response.ID == kStatsStart) {
    OnStartStats(response);
  } else if (response.ID == kState) {
    OnState(response);
  } else if (response.ID == kPrompt) {
    OnPromptResponse(response);
  } else if (response.ID == kClearAbort) {
    // The queue is cleared before the abort, and the answer names the messages that were dropped,
    // so they can be reported as undelivered.
    steering_.Cleared(response.DroppedSteering());
    Send("abort", "abort");
  } else if (response.ID == kClearFinal) {
    steering_.Cleared(response.DroppedSteering());
    Send(kStatsEnd, "get_session_stats");
  } else if (response.ID == kStatsEnd) {
    // The run finishes even if this answer holds no usable stats; it then goes without cost and
    // usage.
    end_stats_ = response.Stats();
    finished_ = true;
  } else {
    // What remains is mostly answers to steering messages. One that Pi handled without the model
    // never reached the agent, and so does not count as accepted.
    steering_.Answered(response.ID, response.Success && !response.HandledWithoutModel());
  }
}

void PiDialogue::OnStartStats(const PiRecord& response) {
  // Kept apart from `start_stats_`, because an answer without stats must still let the prompt go
  // out.
  stats_answered_ = true;
  start_stats_ = response.Stats();
  if (!start_stats_) LogLine("[pi] session stats unavailable: this attempt's tokens and cost are not booked");
  StartIfReady();
}

void PiDialogue::OnState(const PiRecord& response) {
  // A reopened session has to hold earlier messages. A count of 0 means that Pi began an empty
  // one, and the prompt would run without its context.
  if (run_.Resume && response.MessageCount() == 0) {
    return Fail("the Pi session could not be reopened from this folder", "session_lost");
  }
  state_answered_ = true;
  StartIfReady();
}

void PiDialogue::StartIfReady() {
  // Both answers lead here and may come in either order; the flag keeps the prompt from being sent
  // twice.
  if (prompt_sent_ || !stats_answered_ || !state_answered_) return;
  prompt_sent_ = true;
  Send(kPrompt, "prompt", {{"message", run_.Prompt}});
}

// Success needs no step here, since the events that follow carry the run on.
void PiDialogue::OnPromptResponse(const PiRecord& response) {
  if (!response.Success) {
    Fail(Or(response.Error, "Pi rejected the prompt"));
  } else if (response.HandledWithoutModel()) {
    Fail("Pi handled the prompt without starting a run");
  }
}

void PiDialogue::OnEvent(const PiRecord& event) {
  if (event.Type == "agent_start") {
    running_ = true;
  } else if (event.Type == "agent_end") {
    running_ = false;
  } else if (event.Type == "turn_end") {
    OnTurnEnd();
  } else if (event.Type == "message_end" && event.Message.Role == "user") {
    OnUserMessage(event.Message);
  } else if (event.Type == "message_end" && event.Message.Role == "assistant") {
    OnAssistantMessage(event.Message);
  } else if (event.Type == "agent_settled") {
    OnSettled();
  } else if (event.Type == "tool_execution_start") {
    LogLine(fmt::format("[tool] {} {}", event.ToolName, vault::Excerpt(event.Args.Text, kMaxLoggedDetail)));
  }
}

void PiDialogue::OnTurnEnd() {
  // Turns that still end after the limit are not counted, so the envelope names the number at
  // which the run was stopped.
  if (turn_limited_) return;
  ++outcome_.Turns;
  // Relies on the turn's assistant message having been handled first, which sets the stop reason.
  // With a limit of 3, a third turn that asks for a tool is stopped, while one that is done ends
  // normally. A limit below 1 means none.
  const bool wants_more = outcome_.StopReason == "toolUse";
  turn_limited_ = run_.MaxTurns >= 1 && outcome_.Turns >= run_.MaxTurns && wants_more;
  if (turn_limited_) Send(kClearAbort, "clear_queue");
}

void PiDialogue::OnSettled() {
  // A repeated event must not clear the queue and ask for the closing stats again.
  if (std::exchange(settled_, true)) return;
  running_ = false;
  Send(kClearFinal, "clear_queue");
}

void PiDialogue::OnUserMessage(const PiMessage& message) {
  // The first user message is the prompt itself; only later ones are compared with the steering
  // messages sent.
  const bool is_prompt = !std::exchange(prompt_seen_, true);
  if (!is_prompt && steering_.Delivered(message.Text())) {
    LogLine("[steer] operator message delivered to the agent");
  }
}

void PiDialogue::OnAssistantMessage(const PiMessage& message) {
  // Each message overwrites the one before, so the outcome describes the last, and an error that
  // was followed by a good message is gone.
  outcome_.StopReason = message.StopReason;
  outcome_.ErrorMessage = message.ErrorMessage;
  if (!message.Model.empty()) {
    // Adds the provider only where the name lacks one: provider `p` with model `m1` becomes
    // `p/m1`, while `a/m1` stays as it is.
    const bool qualified = message.Provider.empty() || message.Model.contains('/');
    outcome_.Model = qualified ? message.Model : message.Provider + "/" + message.Model;
  }
  outcome_.Result = message.Text();
  LogLine(vault::Excerpt(outcome_.Result, kMaxLoggedText));
}

}  // namespace qv::runner
