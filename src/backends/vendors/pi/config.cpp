/*
 * Renders the saved Pi endpoints as the two JSON documents of a run, and derives from the same
 * endpoints the model list and whether a cost can be counted. An endpoint with a key reference
 * gets a variable named by its position. The models document mentions that variable, `KeyRefs`
 * ties it to the reference, and the settings unset it for shell commands, so they are rendered
 * after the loop has gathered the variables.
 */
#include "backends/vendors/pi/config.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/endpoints.h"

namespace qv::vendors {
namespace {

bool IsZai(std::string_view base_url) {
  return ContainsAnyOf(base_url, {endpoints::kZaiHost, endpoints::kZaiChinaHost});
}

// A cache price that is missing becomes the input price, while a given 0 stays 0: input 3 with a
// cache read of 0 gives cacheRead 0 and cacheWrite 3.
json::Object RenderCost(const catalog::PiPrice& price) {
  return json::Object::Ordered({
      {"input", price.Input},
      {"output", price.Output},
      {"cacheRead", price.CacheRead.value_or(price.Input)},
      {"cacheWrite", price.CacheWrite.value_or(price.Input)},
  });
}

json::Object RenderModel(const catalog::PiModel& model, bool on_zai) {
  auto entry = json::Object::Ordered({{"id", model.ID}, {"input", json::Array{"text", "image"}}});
  if (on_zai) {
    entry.Set("reasoning", true);
    entry.Set("compat", json::Object{{"zaiToolStream", true}});
  }
  // Written even when it is 0, unlike `maxTokens`, which is left out then.
  entry.Set("contextWindow", model.ContextWindow);
  if (model.MaxTokens != 0) entry.Set("maxTokens", model.MaxTokens);
  if (model.Price) entry.Set("cost", RenderCost(*model.Price));
  return entry;
}

json::Object RenderProvider(const catalog::PiEndpoint& endpoint, std::string_view api_key) {
  json::Array models;
  for (const catalog::PiModel& model : endpoint.Models) {
    models.emplace_back(RenderModel(model, IsZai(endpoint.BaseURL)));
  }
  return json::Object::Ordered({
      {"baseUrl", endpoint.BaseURL},
      {"api", "openai-completions"},
      {"apiKey", api_key},
      {"models", std::move(models)},
  });
}

json::Object RenderSettings(const std::vector<std::string>& key_variables) {
  json::Object settings{
      {"compaction", json::Object{{"enabled", true}}},
      {"enableAnalytics", false},
      {"enableInstallTelemetry", false},
      {"retry", json::Object{{"enabled", false}}},
  };
  // Pi needs the keys; the commands that the agent runs must not see them.
  if (!key_variables.empty()) settings.Set("shellCommandPrefix", "unset " + Join(key_variables, " "));
  return settings;
}

std::string ModelLabel(const catalog::PiEndpoint& endpoint, const catalog::PiModel& model) {
  if (model.ContextWindow <= 0) return fmt::format("{} ({})", model.ID, endpoint.ID);
  // Whole division by 1024: 131072 shows as 128k and 200000 as 195k.
  return fmt::format("{} ({}, {}k context)", model.ID, endpoint.ID, model.ContextWindow / 1024);
}

}  // namespace

PiConfig RenderPiConfig(std::span<const catalog::PiEndpoint> endpoints) {
  PiConfig rendered;
  json::Object providers;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const catalog::PiEndpoint& endpoint = endpoints[i];
    std::string api_key = "none";
    if (!IsBlank(endpoint.APIKeyRef)) {
      // The position counts endpoints without a key too, so a lone key at the second endpoint is
      // QVK_PI_KEY_1. Unlike an id, a number always fits in a variable name.
      const std::string variable = fmt::format("QVK_PI_KEY_{}", i);
      rendered.KeyRefs[variable] = Trim(endpoint.APIKeyRef);
      api_key = "$" + variable;
    }
    providers.Set(endpoint.ID, RenderProvider(endpoint, api_key));
  }
  rendered.Models = json::EncodeIndented(json::Object{{"providers", std::move(providers)}});
  rendered.Settings = json::EncodeIndented(RenderSettings(Keys(rendered.KeyRefs)));
  return rendered;
}

bool PiBudgetBlind(std::span<const catalog::PiEndpoint> endpoints, std::string_view model) {
  const auto endpoint = catalog::PiEndpointFor(endpoints, model);
  // False as well when no endpoint belongs to the model name.
  if (!endpoint || IsBlank(endpoint->APIKeyRef)) return false;
  // Only the first slash separates the endpoint, so "glm/org/big" looks for "org/big". A model
  // that is not listed has no known price and counts as blind.
  const auto listed = std::ranges::find(endpoint->Models, Cut(model, "/").After, &catalog::PiModel::ID);
  return listed == endpoint->Models.end() || !listed->Price;
}

std::vector<catalog::ModelEntry> PiModelEntries(std::span<const catalog::PiEndpoint> endpoints) {
  std::vector<catalog::ModelEntry> entries;
  for (const catalog::PiEndpoint& endpoint : endpoints) {
    for (const catalog::PiModel& model : endpoint.Models) {
      if (!IsBlank(model.ID)) entries.push_back({endpoint.ID + "/" + model.ID, ModelLabel(endpoint, model)});
    }
  }
  return entries;
}

}  // namespace qv::vendors
