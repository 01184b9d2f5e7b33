/*
 * Translates between the common query and events and Google's Gemini API. BuildGoogle makes the
 * request for both streamed and whole answers, with GoogleURL choosing the method to call.
 * ParseGoogle reads a whole answer, while GoogleStream reads a streamed one chunk by chunk. The
 * table at the end gives the rest of the program its way to these functions.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "backends/llm/wire.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/catalog/models.h"
#include "platform/endpoints.h"

namespace qv::llm {
namespace {

// The model's thinking is paid from the same budget as its answer.
constexpr int64_t kMinOutputTokens = 4096;

// The address is a template, with a "%s" for the model and one for the method.
std::string GoogleURL(std::string_view model, bool stream) {
  // fmt leaves "%s" alone, as its own placeholders are braces, so both marks survive into the
  // template.
  std::string address =
      Or(URLOverride(catalog::kGoogle), fmt::format("{}/v1beta/models/%s:%s", endpoints::kGeminiAPI));
  // The model must go in first, because each call fills the first mark left. Escaping turns a "%"
  // in the model into "%25", so the model cannot bring in a mark of its own. Streaming model "m"
  // gives "/v1beta/models/m:streamGenerateContent?alt=sse".
  address = ReplaceFirst(address, "%s", url::PathEscape(model));
  address = ReplaceFirst(address, "%s", stream ? "streamGenerateContent" : "generateContent");
  return stream ? address + "?alt=sse" : address;
}

json::Array Parts(std::string_view text) { return json::Array{json::Value(json::Object{{"text", text}})}; }

httpx::Request BuildGoogle(std::string_view key, std::string_view model, const Query& query) {
  json::Array contents;
  for (const ChatMessage& message : query.Messages) {
    // Google calls the assistant's side "model"; any other role, a blank one included, is sent as
    // "user".
    const std::string_view role = message.Role == "assistant" ? "model" : "user";
    contents.emplace_back(json::Object{{"role", role}, {"parts", Parts(message.Content)}});
  }
  // Raises small limits only: 1000 becomes 4096, while 8192 stays.
  json::Object generation{{"maxOutputTokens", std::max(query.MaxTokens, kMinOutputTokens)}};
  if (query.JSON) generation.Set("responseMimeType", "application/json");
  json::Object body{{"contents", std::move(contents)}, {"generationConfig", std::move(generation)}};
  // The system prompt has a field of its own and is left out when empty.
  if (!query.System.empty()) body.Set("systemInstruction", json::Object{{"parts", Parts(query.System)}});
  return httpx::PostJSON(GoogleURL(model, query.Stream), body, {{"x-goog-api-key", std::string(key)}});
}

// Joins the text of the first candidate's parts and leaves out those marked as thinking.
std::string ParseGoogle(const json::Value& answer) {
  std::string text;
  for (const json::Value& part : answer["candidates"][0]["content"]["parts"].Items()) {
    if (!part["thought"].Bool()) text += part["text"].String();
  }
  return text;
}

class GoogleStream final : public ChunkStream {
 public:
  GoogleStream() : ChunkStream("STOP") {}

  static std::unique_ptr<VendorStream> New() { return std::make_unique<GoogleStream>(); }

 private:
  void Read(const json::Value& chunk, const Emit& emit) override {
    // A chunk may carry an empty usage object. Skipping it keeps the counts already set, so 7 and
    // 3 are not overwritten with zeros.
    if (const json::Object& usage = chunk["usageMetadata"].Members(); !usage.empty()) {
      SetUsage({.Input = usage["promptTokenCount"].Int(), .Output = usage["candidatesTokenCount"].Int()});
    }
    for (const json::Value& candidate : chunk["candidates"].Items()) {
      SetStopReason(candidate["finishReason"].String());
      for (const json::Value& part : candidate["content"]["parts"].Items()) Relay(part, emit);
    }
  }

  void Relay(const json::Value& part, const Emit& emit) {
    if (const json::Value& call = part["functionCall"]; call.IsObject()) {
      // The call's name doubles as its id, and the input arrives whole, so nothing has to be
      // collected across chunks.
      return emit(ToolCallEvent(call["name"].String(), call["name"].String(), call["args"].Members()));
    }
    const std::string& text = part["text"].String();
    // Only answer text goes through AddText; thinking is emitted directly and stays out of the
    // final answer.
    if (!part["thought"].Bool()) return AddText(text, emit);
    if (!text.empty()) emit(ThinkingDeltaEvent(text));
  }
};

}  // namespace

constexpr VendorAPI kGoogleAPI{.KeyEnv = "GEMINI_API_KEY",
                               .Key = &config::Settings::GeminiAPIKey,
                               .Build = BuildGoogle,
                               .Parse = ParseGoogle,
                               .NewStream = GoogleStream::New};

}  // namespace qv::llm
