#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backends/llm/events.h"
#include "backends/llm/llm.h"
#include "base/context.h"
#include "platform/catalog/models.h"
#include "platform/logging/logger.h"

namespace qv::llm {

struct ChatRequest {
  std::string Vendor;
  std::string Model;                  // An id or an alias.
  std::vector<ChatMessage> Messages;  // Oldest first.
  std::string System;
  int64_t MaxTokens = 0;               // 0 means 4096.
  std::string Mode;                    // The billing mode; blank means "max".
  std::optional<logging::Logger> Log;  // Absent means the process's.
};

// Answers one turn, calling `emit` on this thread as the answer arrives. The last event is "done" or "error",
// except that nothing is emitted once the context has ended. A "max" turn whose agent program is missing is
// answered over the API if there is a key. There is no time limit on a stream.
void StreamChat(const Context& ctx, const Emit& emit, ChatRequest request);

// A chat as one prompt for an agent program.
std::string FlattenTranscript(std::span<const ChatMessage> messages, std::string_view system);

// The models that a chat may use, the default first. Empty for Pi.
inline const std::vector<catalog::ModelEntry>& ChatModels(std::string_view vendor) {
  return catalog::Models(vendor);
}

}  // namespace qv::llm
