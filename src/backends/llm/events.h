/*
 * Defines the events of a chat turn as JSON objects, with one builder for each kind, so that every
 * transport produces the same shapes. The transports pass them one by one to an Emit callback, in
 * the order start, deltas and tool calls, usage, and finally done or error.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace qv::llm {

// One event of a chat turn, as the operator's chat receives it. Its "type" names its kind.
using ChatStreamEvent = json::Object;
using Emit = std::function<void(const ChatStreamEvent& event)>;

// Zero also stands for counts that were not reported, as in an answer from an agent program.
struct TokenCounts {
  int64_t Input = 0;
  int64_t Output = 0;
};

// `transport` is "cli" or "http".
inline ChatStreamEvent StartEvent(std::string_view vendor, std::string_view model,
                                  std::string_view transport) {
  return {{"type", "start"}, {"vendor", vendor}, {"model", model}, {"transport", transport}};
}

// Does not end the turn; it tells the operator of a change on the way, such as a switch to the
// API.
inline ChatStreamEvent NoticeEvent(std::string_view text) { return {{"type", "notice"}, {"text", text}}; }

inline ChatStreamEvent TextDeltaEvent(std::string_view text) {
  return {{"type", "text_delta"}, {"text", text}};
}

inline ChatStreamEvent ThinkingDeltaEvent(std::string_view text) {
  return {{"type", "thinking_delta"}, {"text", text}};
}

// Sent once per call with its complete input, not piece by piece as text is.
inline ChatStreamEvent ToolCallEvent(std::string_view id, std::string_view name, json::Object input) {
  return {{"type", "tool_call"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

inline ChatStreamEvent UsageEvent(TokenCounts usage) {
  return {{"type", "usage"}, {"input_tokens", usage.Input}, {"output_tokens", usage.Output}};
}

// `text` is the whole answer, repeating what the deltas carried. The two null fields are present
// in every done event.
inline ChatStreamEvent DoneEvent(std::string_view stop_reason, std::string_view text) {
  return {{"type", "done"},
          {"session_id", nullptr},
          {"awaiting", nullptr},
          {"stop_reason", stop_reason},
          {"text", text}};
}

// `retryable` says whether sending the same turn again may help, as after a lost connection.
inline ChatStreamEvent ErrorEvent(std::string_view message, bool retryable = false) {
  return {{"type", "error"}, {"message", message}, {"retryable", retryable}};
}

// The "code" of an error event when no transport can serve the turn.
inline constexpr std::string_view kNoTransport = "no_transport";

// Still of type "error" and not retryable, so a receiver that ignores "code" handles it like any
// other failure.
inline ChatStreamEvent NoTransportEvent(std::string_view message) {
  ChatStreamEvent event = ErrorEvent(message);
  event.Set("code", kNoTransport);
  return event;
}

}  // namespace qv::llm
