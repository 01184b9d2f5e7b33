#include "api/pi/model_list.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/endpoints.h"
#include "platform/httpx/client.h"

namespace qv::api::pi {
namespace {

constexpr size_t kMaxListBytes = size_t{8} << 20;

struct ListedModel {
  std::string ID;
  int64_t ContextLength = 0;
  int64_t MaxInputTokens = 0;

  int64_t ContextWindow() const {
    return ContextLength > 0 ? ContextLength : std::max<int64_t>(MaxInputTokens, 0);
  }

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("context_length", self.ContextLength);
    field("max_input_tokens", self.MaxInputTokens);
  }
};

struct Listing {
  std::vector<ListedModel> Data;

  static void Fields(auto& self, auto&& field) { field("data", self.Data); }
};

httpx::Headers Credentials(std::string_view base_url, std::string_view key) {
  if (key.empty()) return {};
  if (const auto address = url::Parse(base_url);
      address && address->Hostname().ends_with(endpoints::kAnthropicDomain)) {
    return {{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}};
  }
  return {{"Authorization", httpx::Bearer(key)}};
}

Result<std::vector<ScannedModel>> ReadModels(httpx::Reader& body) {
  const std::string text = TRY(httpx::ReadUpTo(body, kMaxListBytes));
  const Listing listing = TRY(json::DecodeFirst<Listing>(text));
  StringMap<int64_t> windows;
  for (const ListedModel& model : listing.Data) {
    if (!IsBlank(model.ID)) windows.emplace(Trim(model.ID), model.ContextWindow());
  }
  return Transform(windows, [](const auto& entry) { return ScannedModel{entry.first, entry.second}; });
}

std::string ServerOf(std::string_view base_url) {
  return ReplaceFirst(TrimRight(Trim(base_url), "/"), "://localhost", "://127.0.0.1");
}

}  // namespace

ModelList FetchOpenAIModels(const Context& ctx, std::string_view base_url, std::string_view key) {
  const std::string address = fmt::format("{}/models?limit=1000", TrimRight(base_url, "/"));
  auto answer = httpx::Client().Open(ctx, httpx::Get(address, Credentials(base_url, key)));
  if (!answer) return {};
  if (answer->Status != 200) return {.Status = answer->Status};
  return {.Status = 200, .Models = ReadModels(*answer).value_or(std::vector<ScannedModel>())};
}

bool SameBaseURL(std::string_view a, std::string_view b) { return ServerOf(a) == ServerOf(b); }

}  // namespace qv::api::pi
