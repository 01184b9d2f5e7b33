#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backends/llm/events.h"
#include "base/json.h"

namespace qv::llm {

// Follows the events of Anthropic's stream, from its API or as Claude Code relays them.
class AnthropicDeltaTracker {
 public:
  // The chat event that `event` gives rise to, if any. Without a `name`, the event's own "type" names it.
  std::optional<ChatStreamEvent> Handle(const json::Value& event, std::string_view name = {});

  const std::string& Text() const { return text_; }
  TokenCounts Usage() const { return usage_; }  // Summed over all messages.
  const std::string& StopReason() const { return stop_reason_; }
  const std::optional<ChatStreamEvent>& Err() const { return err_; }

 private:
  struct Block {
    std::string Type;
    std::string ID;
    std::string Name;
    std::string JSON;
  };

  std::optional<ChatStreamEvent> AddDelta(int64_t index, const json::Value& delta);
  std::optional<ChatStreamEvent> CloseBlock(int64_t index);

  std::string text_;
  std::map<int64_t, Block> blocks_;
  TokenCounts usage_;
  std::string stop_reason_ = "end_turn";
  std::optional<ChatStreamEvent> err_;
};

}  // namespace qv::llm
