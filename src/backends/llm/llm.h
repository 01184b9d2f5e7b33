#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/logging/logger.h"
#include "platform/settings/agents.h"

// The system LLM: the worker's own short model calls, through a vendor's API, its agent program or a Pi
// endpoint. All text is passed through vault::Outbound before it leaves. Any thread may call anything here.
//
//   TRY(llm::Ask(ctx, llm::ReadSystemLLM(ctx, db), {.Prompt = prompt}));
namespace qv::llm {

// The vendor's agent program is neither there nor installable. The message is the backend's own.
inline constexpr ErrorKind kErrCLIUnavailable{"vendor CLI unavailable"};

struct ChatMessage {
  std::string Role;  // "user" or "assistant".
  std::string Content;

  bool operator==(const ChatMessage&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("role", self.Role);
    field("content", self.Content);
  }
};

struct CompletionRequest {
  std::string Vendor;
  std::string Model;  // An id or an alias.
  std::string Prompt;
  int64_t MaxTokens = 0;   // 0 means 1024. An agent program has no such budget.
  int64_t TimeoutSec = 0;  // 0 means 60. An agent program gets at least 180.
  bool JSON = false;       // Asks for a JSON object, where the transport can.
  // Empty or "max" runs the vendor's agent program; all else calls its API. Pi has no mode.
  std::string Mode;
  std::optional<logging::Logger> Log;  // Absent means the process's.
};

// The model's answer, which is empty when the vendor's reply holds no text.
Result<std::string> Complete(const Context& ctx, const CompletionRequest& request);

// The operator's choice, read within 3 s. The defaults stand in when `db` is null or cannot be read.
settings::SystemLLMConfig ReadSystemLLM(const Context& ctx, db::Execer* db);

// A completion for which the operator's choice names the vendor, the model and the billing mode.
struct Question {
  std::string Prompt;
  int64_t MaxTokens = 0;
  int64_t TimeoutSec = 0;
  std::optional<logging::Logger> Log;
};

// Complete, by the system LLM that `choice` names.
Result<std::string> Ask(const Context& ctx, const settings::SystemLLMConfig& choice, Question question);

// The configured key of Anthropic, OpenAI or Google.
Result<std::string> ResolveAPIKey(std::string_view vendor);

}  // namespace qv::llm
