#include "backends/llm/wire.h"

#include <utility>

#include "base/collections.h"
#include "base/text.h"
#include "os/env.h"
#include "platform/catalog/models.h"
#include "vault/redactor.h"

namespace qv::llm {
namespace {

constexpr size_t kExcerptChars = 500;
constexpr int64_t kRetryableStatuses[] = {408, 429, 500, 502, 503, 504, 529};

}  // namespace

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

ChatStreamEvent ChunkErrorEvent(const json::Value& error) {
  return ErrorEvent(Or(Excerpt(error["message"].String()), "vendor stream error"),
                    IsRetryableStatus(error["code"].Int()));
}

std::string Excerpt(std::string_view text) { return Cap(vault::Redact(text).Text, kExcerptChars); }

Error APIError(std::string_view label, httpx::Stream& response) {
  return Errorf("{} API error {}: {}", label, response.Status, Excerpt(httpx::Snippet(response)));
}

}  // namespace qv::llm
