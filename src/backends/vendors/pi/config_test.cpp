/*
 * Checks the rendered Pi configuration, the model list and the budget rule against two sample
 * endpoints, one local without a key and one with a key and a price. The key tests cover taking a
 * key out of pasted text and describing it without showing it.
 */
#include "backends/vendors/pi/config.h"

#include <utility>

#include "backends/vendors/pi/key.h"
#include "support/matchers.h"

namespace qv::vendors {
namespace {

using catalog::ModelEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The endpoint without a key comes first, so that the variable's number shows a position and not a
// count of keys. `cache_read` is 0 and `cache_write` is missing, to tell a given zero from an
// absent price.
std::vector<catalog::PiEndpoint> Endpoints() {
  return test::Must(json::Decode<std::vector<catalog::PiEndpoint>>(R"([
      {"id": "local", "base_url": "http://127.0.0.1:1/v1", "api": "other", "models": [{"id": "free"}]},
      {"id": "glm", "base_url": "https://api.z.ai/v4", "api_key_ref": "GLM_KEY", "models": [
        {"id": "org/big", "context_window": 131072, "max_tokens": 8,
         "price": {"input": 3, "output": 15, "cache_read": 0}}]}])"));
}

TEST(PiConfigTest, NamesEachKeyByItsEndpointsPosition) {
  const PiConfig config = RenderPiConfig(Endpoints());
  // Compared as text, so the order of members counts: "glm" is expected before "local", against
  // the order of the endpoints. The "other" given as the API of "local" does not come through.
  EXPECT_EQ(config.Models, test::Must(json::Indent(R"({"providers": {
      "glm": {"baseUrl": "https://api.z.ai/v4", "api": "openai-completions", "apiKey": "$QVK_PI_KEY_1",
        "models": [{"id": "org/big", "input": ["text", "image"], "reasoning": true,
          "compat": {"zaiToolStream": true}, "contextWindow": 131072, "maxTokens": 8,
          "cost": {"input": 3, "output": 15, "cacheRead": 0, "cacheWrite": 3}}]},
      "local": {"baseUrl": "http://127.0.0.1:1/v1", "api": "openai-completions", "apiKey": "none",
        "models": [{"id": "free", "input": ["text", "image"], "contextWindow": 0}]}}})")));
  EXPECT_EQ(config.Settings, test::Must(json::Indent(R"({"compaction": {"enabled": true},
      "enableAnalytics": false, "enableInstallTelemetry": false, "retry": {"enabled": false},
      "shellCommandPrefix": "unset QVK_PI_KEY_1"})")));
  EXPECT_THAT(config.KeyRefs, ElementsAre(testing::Pair("QVK_PI_KEY_1", "GLM_KEY")));
  EXPECT_FALSE(RenderPiConfig({}).Settings.contains("shellCommandPrefix"));
}

TEST(PiConfigTest, ListsModelsAndKnowsWhoseCostCannotBeCounted) {
  auto endpoints = Endpoints();
  // This blank id must not be listed below, yet "glm/ " still finds the model, which has no price.
  endpoints[1].Models.push_back({.ID = " "});
  EXPECT_THAT(PiModelEntries(endpoints),
              ElementsAre(ModelEntry{"local/free", "free (local)"},
                          ModelEntry{"glm/org/big", "org/big (glm, 128k context)"}));
  // The first takes no key, the second has a price, and the last two belong to no endpoint.
  for (const char* model : {"local/free", "glm/org/big", "glm", "other/x"}) {
    EXPECT_FALSE(PiBudgetBlind(endpoints, model)) << model;
  }
  for (const char* model : {"glm/ ", "glm/unlisted"}) EXPECT_TRUE(PiBudgetBlind(endpoints, model)) << model;
}

TEST(PiKeyTest, TakesTheKeyOutOfWhatWasPasted) {
  // In turn: white space is trimmed; a blank "key" gives way to "api_key"; single quotes and a
  // missing brace are tolerated; an object without a known member comes back whole, only trimmed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" sk-1\n", "sk-1"},
      {R"({"key": " ", "api_key": " sk-2 "})", "sk-2"},
      {"{'type': 'api', 'key': 'sk-3'", "sk-3"},
      {R"( {"token": "x"} )", R"({"token": "x"})"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(NormalizePiKey(text), want);
}

TEST(PiKeyTest, DescribesAKeyWithoutShowingIt) {
  // Some keys have more than one problem, which fixes the order of the checks: braces are named
  // before quotes, and quotes before white space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "empty"},          {"[\"a b\"]", "braces"},  {"`a b`", "quotes"},
      {"a\tb", "whitespace"}, {"1234567", "too short"},
  };
  for (const auto& [key, want] : cases) EXPECT_THAT(PiKeyShapeProblem(key), HasSubstr(want));
  // Eight characters are just enough, as the seven above are too short.
  EXPECT_EQ(PiKeyShapeProblem("12345678"), "");
  // The fingerprint ends in the first eight hex digits of the SHA-256 of "abc".
  EXPECT_EQ(PiKeyFingerprint("abc"), "3 chars, sha256 ba7816bf");
}

}  // namespace
}  // namespace qv::vendors
