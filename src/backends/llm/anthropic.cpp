/*
 * Adapts the worker's chat queries to Anthropic's Messages API and its answers back.
 * `kAnthropicAPI` at the end hands the caller the key's names, a request builder, a parser for
 * whole answers and a factory for streams. A streamed answer passes frame by frame through a
 * tracker that gathers text, usage and the stop reason, which Finish sends on at the end.
 */
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backends/llm/delta_tracker.h"
#include "backends/llm/wire.h"
#include "base/text.h"
#include "platform/catalog/models.h"
#include "platform/config/config.h"
#include "platform/endpoints.h"

namespace qv::llm {
namespace {

// The API takes only turns that have text, alternate and begin with the user.
std::vector<ChatMessage> NormalizeAlternating(std::span<const ChatMessage> messages) {
  std::vector<ChatMessage> turns;
  for (const ChatMessage& message : messages) {
    // Any role other than "assistant" counts as the user. User "a", user "b", assistant "c" thus
    // become user "a\n\nb" and assistant "c".
    const std::string_view role = message.Role == "assistant" ? "assistant" : "user";
    const std::string_view content = Trim(message.Content);
    if (content.empty() || (turns.empty() && role == "assistant")) continue;
    if (!turns.empty() && turns.back().Role == role) {
      turns.back().Content.append("\n\n").append(content);
    } else {
      turns.push_back({.Role = std::string(role), .Content = std::string(content)});
    }
  }
  // When nothing is left, for example after a lone assistant message, a placeholder keeps the list
  // from being empty.
  if (turns.empty()) turns.push_back({.Role = "user", .Content = "(empty)"});
  return turns;
}

// The worker's own calls go where Claude Code goes: to ANTHROPIC_BASE_URL of the settings, unless the
// process names an address for these calls alone.
std::string AnthropicURL() {
  if (std::string url = URLOverride(catalog::kAnthropic); !url.empty()) return url;
  const std::string base = config::Get("ANTHROPIC_BASE_URL");
  // Trailing slashes are cut so that the joined path has no double slash.
  return fmt::format("{}/v1/messages", IsBlank(base) ? endpoints::kAnthropicAPI : TrimRight(Trim(base), "/"));
}

httpx::Request BuildAnthropic(std::string_view key, std::string_view model, const Query& query) {
  json::Object body{
      {"model", model}, {"max_tokens", query.MaxTokens}, {"messages", NormalizeAlternating(query.Messages)}};
  if (!query.System.empty()) body.Set("system", query.System);
  if (query.Stream) body.Set("stream", true);
  return httpx::PostJSON(AnthropicURL(), body,
                         {{"anthropic-version", "2023-06-01"}, {"x-api-key", std::string(key)}});
}

std::string ParseAnthropic(const json::Value& answer) {
  const json::Value& content = answer["content"];
  // Blocks of other types may come before the text, so the first text block is looked for and not
  // simply the first block.
  for (const json::Value& block : content.Items()) {
    if (block["type"].String() == "text") return block["text"].String();
  }
  return content[0]["text"].String();
}

class AnthropicStream final : public VendorStream {
 public:
  static std::unique_ptr<VendorStream> New() { return std::make_unique<AnthropicStream>(); }

  bool Feed(std::string_view name, std::string_view data, const Emit& emit) override {
    const json::Value frame = ParseObject(data);
    // Data that gives no object is skipped and the stream goes on; only an error in the tracker
    // ends it.
    if (frame.IsNull()) return true;
    if (const auto event = tracker_.Handle(frame, name)) emit(*event);
    return !tracker_.Err();
  }

  void Finish(const Emit& emit) override {
    // After an error there is no usage and no closing event, so a broken stream does not look
    // complete.
    if (tracker_.Err()) return;
    emit(UsageEvent(tracker_.Usage()));
    emit(DoneEvent(tracker_.StopReason(), tracker_.Text()));
  }

 private:
  // It gathers state over one answer, so each stream needs an object of its own from New.
  AnthropicDeltaTracker tracker_;
};

}  // namespace

constexpr VendorAPI kAnthropicAPI{.KeyEnv = "ANTHROPIC_API_KEY",
                                  .Key = &config::Settings::AnthropicAPIKey,
                                  .Build = BuildAnthropic,
                                  .Parse = ParseAnthropic,
                                  .NewStream = AnthropicStream::New};

}  // namespace qv::llm
