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
  std::string address =
      Or(URLOverride(catalog::kGoogle), fmt::format("{}/v1beta/models/%s:%s", endpoints::kGeminiAPI));
  address = ReplaceFirst(address, "%s", url::PathEscape(model));
  address = ReplaceFirst(address, "%s", stream ? "streamGenerateContent" : "generateContent");
  return stream ? address + "?alt=sse" : address;
}

json::Array Parts(std::string_view text) { return json::Array{json::Value(json::Object{{"text", text}})}; }

httpx::Request BuildGoogle(std::string_view key, std::string_view model, const Query& query) {
  json::Array contents;
  for (const ChatMessage& message : query.Messages) {
    const std::string_view role = message.Role == "assistant" ? "model" : "user";
    contents.emplace_back(json::Object{{"role", role}, {"parts", Parts(message.Content)}});
  }
  json::Object generation{{"maxOutputTokens", std::max(query.MaxTokens, kMinOutputTokens)}};
  if (query.JSON) generation.Set("responseMimeType", "application/json");
  json::Object body{{"contents", std::move(contents)}, {"generationConfig", std::move(generation)}};
  if (!query.System.empty()) body.Set("systemInstruction", json::Object{{"parts", Parts(query.System)}});
  return httpx::PostJSON(GoogleURL(model, query.Stream), body, {{"x-goog-api-key", std::string(key)}});
}

std::string ParseGoogle(const json::Value& answer) {
  std::string text;
  for (const json::Value& part : answer["candidates"][0]["content"]["parts"].Items()) {
    if (!part["thought"].Bool()) text += part["text"].String();
  }
  return text;
}

class GoogleStream final : public VendorStream {
 public:
  static std::unique_ptr<VendorStream> New() { return std::make_unique<GoogleStream>(); }

  bool Feed(std::string_view /*name*/, std::string_view data, const Emit& emit) override {
    const json::Value chunk = ParseObject(data);
    if (chunk["error"].IsObject()) {
      failed_ = true;
      emit(ChunkErrorEvent(chunk["error"]));
      return false;
    }
    if (const json::Object& usage = chunk["usageMetadata"].Members(); !usage.empty()) {
      usage_ = {.Input = usage["promptTokenCount"].Int(), .Output = usage["candidatesTokenCount"].Int()};
    }
    for (const json::Value& candidate : chunk["candidates"].Items()) {
      stop_reason_ = Or(candidate["finishReason"].String(), stop_reason_);
      for (const json::Value& part : candidate["content"]["parts"].Items()) Relay(part, emit);
    }
    return true;
  }

  void Finish(const Emit& emit) override {
    if (failed_) return;
    emit(UsageEvent(usage_));
    emit(DoneEvent(stop_reason_, text_));
  }

 private:
  void Relay(const json::Value& part, const Emit& emit) {
    if (const json::Value& call = part["functionCall"]; call.IsObject()) {
      return emit(ToolCallEvent(call["name"].String(), call["name"].String(), call["args"].Members()));
    }
    const std::string& text = part["text"].String();
    if (text.empty()) return;
    if (part["thought"].Bool()) return emit(ThinkingDeltaEvent(text));
    text_ += text;
    emit(TextDeltaEvent(text));
  }

  std::string text_;
  TokenCounts usage_;
  std::string stop_reason_ = "STOP";
  bool failed_ = false;
};

}  // namespace

constexpr VendorAPI kGoogleAPI{.KeyEnv = "GEMINI_API_KEY",
                               .Key = &config::Settings::GeminiAPIKey,
                               .Build = BuildGoogle,
                               .Parse = ParseGoogle,
                               .NewStream = GoogleStream::New};

}  // namespace qv::llm
