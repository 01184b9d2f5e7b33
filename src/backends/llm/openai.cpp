/*
 * Speaks the chat completions format to OpenAI, to an Azure deployment and to Pi endpoints.
 * ChatBody makes the body they share out of a Query and a Dialect; BuildOpenAI and BuildPi add the
 * address, the credentials and, except for Azure, the model. Replies are read from the first
 * choice, whole by ParseOpenAI or in chunks by OpenAIStream.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backends/llm/wire.h"
#include "backends/vendors/codex/codex.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/catalog/models.h"
#include "platform/config/config.h"
#include "platform/endpoints.h"

namespace qv::llm {
namespace {

constexpr std::string_view kDefaultAzureVersion = "2024-10-01-preview";

// Two names that the chat format has changed.
struct Dialect {
  std::string_view SystemRole;
  std::string_view BudgetKey;
};

constexpr Dialect kClassic{.SystemRole = "system", .BudgetKey = "max_tokens"};
constexpr Dialect kCurrent{.SystemRole = "developer", .BudgetKey = "max_completion_tokens"};

// Matches the start of the name, whatever its case: `GPT-5-mini` gets `max_completion_tokens`,
// while `gpt-4o` matches no family and keeps `max_tokens`.
bool UsesCompletionTokens(std::string_view model) {
  constexpr std::string_view kFamilies[] = {"gpt-6", "gpt-5", "o1", "o3", "o4"};
  return std::ranges::any_of(kFamilies,
                             [&](std::string_view family) { return StartsWithFold(model, family); });
}

// Leaves out the model, since an Azure request names it in the address. The system prompt, if any,
// goes first, and a message without a role counts as the user's.
json::Object ChatBody(const Query& query, const Dialect& dialect) {
  std::vector<ChatMessage> messages;
  if (!query.System.empty()) {
    messages.push_back({.Role = std::string(dialect.SystemRole), .Content = query.System});
  }
  for (const ChatMessage& message : query.Messages) {
    messages.push_back({.Role = Or(message.Role, "user"), .Content = message.Content});
  }
  json::Object body{{"messages", messages}, {dialect.BudgetKey, query.MaxTokens}};
  if (query.JSON) body.Set("response_format", json::Object{{"type", "json_object"}});
  if (query.Stream) {
    body.Set("stream", true);
    // OpenAI sends no token counts in a stream unless asked to.
    body.Set("stream_options", json::Object{{"include_usage", true}});
  }
  return body;
}

// Both values are escaped, as a `?` or `&` within them would otherwise split the address. A blank
// version falls back to the default.
std::string AzureURL(const config::Settings& settings, std::string_view deployment) {
  return fmt::format("{}/deployments/{}/chat/completions?api-version={}", vendors::AzureOpenAIBase(settings),
                     url::PathEscape(deployment),
                     url::QueryEscape(FirstNonBlank(settings.OpenAIAPIVersion, kDefaultAzureVersion)));
}

httpx::Request BuildOpenAI(std::string_view key, std::string_view model, const Query& query) {
  // A configured base address beats even URLOverride. The model serves as the deployment's name,
  // which need not reveal a model family, so the dialect is fixed.
  if (const auto settings = config::Current(); !IsBlank(settings->OpenAIBaseURL)) {
    return httpx::PostJSON(AzureURL(*settings, model), ChatBody(query, kCurrent),
                           {{"api-key", std::string(key)}});
  }
  json::Object body = ChatBody(query, UsesCompletionTokens(model) ? kCurrent : kClassic);
  body.Set("model", model);
  // The override is the whole URL: no path is appended to it.
  const std::string url =
      Or(URLOverride(catalog::kOpenAI), fmt::format("{}/v1/chat/completions", endpoints::kOpenAIAPI));
  return httpx::PostJSON(url, body, {{"Authorization", httpx::Bearer(key)}});
}

std::string ParseOpenAI(const json::Value& answer) {
  return answer["choices"][0]["message"]["content"].String();
}

// Text is passed on as it comes, but tool calls are gathered until Flush, because their arguments
// are JSON cut at arbitrary points. `stop` is the reason given when no chunk names one.
class OpenAIStream final : public ChunkStream {
 public:
  OpenAIStream() : ChunkStream("stop") {}

  static std::unique_ptr<VendorStream> New() { return std::make_unique<OpenAIStream>(); }

  bool Feed(std::string_view name, std::string_view data, const Emit& emit) override {
    // `[DONE]` is OpenAI's end marker and not JSON, so it is caught before the base class parses
    // it.
    return Trim(data) != "[DONE]" && ChunkStream::Feed(name, data, emit);
  }

 private:
  struct Call {
    int64_t Index = 0;
    std::string ID;
    std::string Name;
    std::string Args;
  };

  void Read(const json::Value& chunk, const Emit& emit) override {
    // The counts come in a late chunk of their own with no choices; in other chunks `usage` is
    // absent or null and must not overwrite them.
    if (const json::Value& usage = chunk["usage"]; usage.IsObject()) {
      SetUsage({.Input = usage["prompt_tokens"].Int(), .Output = usage["completion_tokens"].Int()});
    }
    const json::Value& choice = chunk["choices"][0];
    SetStopReason(choice["finish_reason"].String());
    AddText(choice["delta"]["content"].String(), emit);
    for (const json::Value& piece : choice["delta"]["tool_calls"].Items()) {
      if (piece.IsObject()) AddToCall(piece);
    }
  }

  void Flush(const Emit& emit) override {
    for (const Call& call : calls_) emit(ToolCallEvent(call.ID, call.Name, ParseObject(call.Args).Members()));
  }

  // Pieces with the same index form one call. `{"a"` followed by `:1}` gives the arguments
  // `{"a":1}`, and an ID or name sent only with the first piece is kept.
  void AddToCall(const json::Value& piece) {
    const int64_t index = piece["index"].Int();
    auto call = std::ranges::find(calls_, index, &Call::Index);
    if (call == calls_.end()) call = calls_.insert(call, {.Index = index});
    call->ID = Or(piece["id"].String(), call->ID);
    call->Name = Or(piece["function"]["name"].String(), call->Name);
    call->Args += piece["function"]["arguments"].String();
  }

  std::vector<Call> calls_;  // In the order first seen.
};

}  // namespace

// A constexpr object would be local to its file, but the extern declaration in wire.h gives it
// external linkage, so FindAPI can point to it.
constexpr VendorAPI kOpenAIAPI{.KeyEnv = "OPENAI_API_KEY",
                               .Key = &config::Settings::OpenAIAPIKey,
                               .Build = BuildOpenAI,
                               .Parse = ParseOpenAI,
                               .NewStream = OpenAIStream::New};

httpx::Request BuildPi(const PiTarget& target, const Query& query) {
  json::Object body = ChatBody(query, kClassic);
  body.Set("model", target.Model);
  httpx::Headers headers;
  // An endpoint without a key gets no Authorization header at all, not an empty one.
  if (!target.Key.empty()) headers.Set("Authorization", httpx::Bearer(target.Key));
  return httpx::PostJSON(fmt::format("{}/chat/completions", TrimRight(target.BaseURL, "/")), body,
                         std::move(headers));
}

}  // namespace qv::llm
