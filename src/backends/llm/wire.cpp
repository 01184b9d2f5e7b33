/*
 * Holds what the vendors' formats share: picking a vendor's API, judging replies, quoting errors
 * and the common course of a chunked stream. Each frame goes to Feed until that returns false,
 * then Finish closes the turn; in between, a subclass's Read stores text, usage and stop reason
 * through the protected setters.
 */
#include "backends/llm/wire.h"

#include <utility>

#include "base/collections.h"
#include "base/text.h"
#include "os/env.h"
#include "platform/catalog/models.h"
#include "vault/safe_text.h"

namespace qv::llm {
namespace {

constexpr size_t kExcerptChars = 500;
constexpr int64_t kRetryableStatuses[] = {408, 429, 500, 502, 503, 504, 529};

}  // namespace

bool ChunkStream::Feed(std::string_view /*name*/, std::string_view data, const Emit& emit) {
  const json::Value chunk = ParseObject(data);
  if (const json::Value& error = chunk["error"]; error.IsObject()) {
    // Keeps Finish silent, so that no usage or done event follows the error.
    failed_ = true;
    emit(ErrorEvent(Or(Excerpt(error["message"].String()), "vendor stream error"),
                    IsRetryableStatus(error["code"].Int())));
    return false;
  }
  // A frame that is no JSON object arrives here as null and does not end the stream.
  Read(chunk, emit);
  return true;
}

void ChunkStream::Finish(const Emit& emit) {
  if (failed_) return;
  // Whatever the subclass held back must go out before the done event.
  Flush(emit);
  emit(UsageEvent(usage_));
  emit(DoneEvent(stop_reason_, text_));
}

void ChunkStream::AddText(std::string_view text, const Emit& emit) {
  if (text.empty()) return;
  text_ += text;
  emit(TextDeltaEvent(text));
}

void ChunkStream::SetStopReason(std::string_view reason) {
  // Chunks without a reason must not erase one already seen.
  if (!reason.empty()) stop_reason_ = reason;
}

Result<const VendorAPI*> FindAPI(std::string_view vendor) {
  if (vendor == catalog::kAnthropic) return &kAnthropicAPI;
  if (vendor == catalog::kGoogle) return &kGoogleAPI;
  if (vendor == catalog::kOpenAI) return &kOpenAIAPI;
  return Errorf("Unknown system LLM vendor: '{}'", vendor);
}

std::string URLOverride(std::string_view vendor) { return os::Getenv("LLM_API_URL_" + ToUpper(vendor)); }

json::Value ParseObject(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  return value && value->IsObject() ? std::move(*value) : json::Value();
}

bool IsRetryableStatus(int64_t status) { return Contains(kRetryableStatuses, status); }

std::string Excerpt(std::string_view text) { return vault::Excerpt(text, kExcerptChars); }

Error APIError(std::string_view label, httpx::Stream& response) {
  return Errorf("{} API error {}: {}", label, response.Status, Excerpt(httpx::Snippet(response)));
}

}  // namespace qv::llm
