/*
 * Turns the events of an Anthropic stream into chat events and keeps running totals beside them.
 * Handle routes each event by its type: deltas go to AddDelta, which emits text at once but
 * collects tool input per block, and a block's end goes to CloseBlock, which emits the finished
 * tool call. Text, token counts, stop reason and error stay in the tracker for the caller to read
 * afterwards.
 */
#include "backends/llm/delta_tracker.h"

#include "backends/llm/wire.h"
#include "base/collections.h"
#include "base/text.h"

namespace qv::llm {

std::optional<ChatStreamEvent> AnthropicDeltaTracker::Handle(const json::Value& event,
                                                             std::string_view name) {
  const std::string_view type = name.empty() ? std::string_view(event["type"].String()) : name;
  const int64_t index = event["index"].Int();
  if (type == "content_block_delta") return AddDelta(index, event["delta"]);
  if (type == "content_block_stop") return CloseBlock(index);
  if (type == "error") {
    const json::Value& error = event["error"];
    // Keeps the error for Err() and returns the same event. Only these two error types are marked
    // as retryable.
    return err_ = ErrorEvent(Or(error["message"].String(), "vendor stream error"),
                             IsOneOf(error["type"].String(), {"overloaded_error", "rate_limit_error"}));
  }

  if (type == "content_block_start") {
    const json::Value& block = event["content_block"];
    // Replaces whatever an unclosed block left at this index.
    blocks_[index] = {
        .Type = block["type"].String(), .ID = block["id"].String(), .Name = block["name"].String()};
  } else if (type == "message_start") {
    // Added, not assigned, since one stream may carry several messages: inputs of 7 and 5 give 12.
    usage_.Input += event["message"]["usage"]["input_tokens"].Int();
  } else if (type == "message_delta") {
    // An event without a stop reason keeps the earlier one, at first "end_turn".
    stop_reason_ = Or(event["delta"]["stop_reason"].String(), stop_reason_);
    usage_.Output += event["usage"]["output_tokens"].Int();
  }
  return std::nullopt;
}

std::optional<ChatStreamEvent> AnthropicDeltaTracker::AddDelta(int64_t index, const json::Value& delta) {
  const std::string& type = delta["type"].String();
  if (const std::string& text = delta["text"].String(); type == "text_delta" && !text.empty()) {
    text_ += text;
    return TextDeltaEvent(text);
  }
  if (const std::string& thinking = delta["thinking"].String();
      type == "thinking_delta" && !thinking.empty()) {
    return ThinkingDeltaEvent(thinking);
  }
  // Pieces need not be valid JSON alone: {"a" and :1} become {"a":1} once joined. A delta for an
  // unopened index creates a block with no type, which CloseBlock drops.
  if (type == "input_json_delta") blocks_[index].JSON += delta["partial_json"].String();
  return std::nullopt;
}

std::optional<ChatStreamEvent> AnthropicDeltaTracker::CloseBlock(int64_t index) {
  // Takes the block out of the map, so a later message can use the same index afresh.
  const auto closed = blocks_.extract(index);
  if (closed.empty() || closed.mapped().Type != "tool_use") return std::nullopt;
  const Block& block = closed.mapped();
  return ToolCallEvent(block.ID, block.Name, ParseObject(block.JSON).Members());
}

}  // namespace qv::llm
