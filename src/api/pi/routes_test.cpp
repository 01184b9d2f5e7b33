#include "api/pi/routes.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "backends/vendors/pi/key.h"
#include "backends/vendors/pi/pi.h"
#include "base/text.h"
#include "platform/config/config.h"
#include "runner/pi/testing.h"
#include "support/http_fake.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::api::pi {
namespace {

using test::Script;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class PiRoutesTest : public test::RouteTest {
 protected:
  PiRoutesTest() {
    config_.Set("AGENT_CLI_AUTO_INSTALL", "false");
    // The scripted agent that stands in for Pi records its calls in its own folder, which Pi's sandbox keeps
    // read-only.
    db_.SetSetting("pi_sandbox", "off");
    agent_.PutOnPath();
  }

  json::Object Endpoint(std::string_view id, std::string_view key_name) const {
    return {{"id", id}, {"base_url", server_.URL(fmt::format("/{}/", id))}, {"api_key_ref", key_name}};
  }

  test::ScriptedAgent agent_;
  test::HttpFake server_;
  test::TempDir user_dir_;
  test::ScopedEnv env_{"PI_CODING_AGENT_DIR", user_dir_.Path()};
  test::ApiClient api_ = Serve(Register);
};

TEST_F(PiRoutesTest, OnlyReadsAreOpenAndTheyNeedNoDatabase) {
  const test::ApiClient bare = ServeWithoutDatabase(Register).WithoutToken();
  for (const std::string route : {"install", "test", "scan", "import", "packages/install"}) {
    EXPECT_EQ(bare.Post("/internal/pi/" + route).Status, 401) << route;
  }
  EXPECT_EQ(bare.Get("/internal/pi/packages").Body, "{\"packages\":[]}\n");
  EXPECT_EQ(bare.Get("/internal/pi/status").JSON()["sandbox"]["mode"], "auto");
}

TEST_F(PiRoutesTest, StatusJudgesNodeAndInstallReportsAMissingPi) {
  agent_.Install("node");
  db_.SetSetting("pi_sandbox", "required");
  for (const auto& [version, ok] : {std::pair{"v22.18.1", false},
                                    {"21.90.0", false},
                                    {"", false},
                                    {"v22.19.0", true},
                                    {"23.0.0", true}}) {
    agent_.Once(Script().Print(std::string(version) + "\n"));
    const json::Value status = api_.Get("/internal/pi/status").JSON();
    EXPECT_EQ(status["node_version"], version);
    EXPECT_EQ(status["node_ok"], ok) << version;
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["sandbox"]["mode"], "required");
  }
  EXPECT_EQ(api_.Post("/internal/pi/install").JSON()["installed"], true);
  config_.Set("PI_BIN", user_dir_.Path("absent"));
  EXPECT_EQ(api_.Post("/internal/pi/install").Refusal(), "502 " + vendors::PiBackend().NotInstalledMessage());
}

TEST_F(PiRoutesTest, PreflightExplainsAFailureBeforeAnyRun) {
  config_.Set("GOOD", "good-key-1");
  config_.SetEnv("QUOTED", "'good-key-1'");
  db_.SetSetting("pi_endpoints", json::Array{Endpoint("unset", " UNSET "), Endpoint("quoted", "QUOTED"),
                                             Endpoint("shut", "GOOD"), Endpoint("keyless", ""),
                                             Endpoint("open", "GOOD"), Endpoint("mute", "")});
  server_.On("GET /shut/models", 401);
  server_.On("GET /keyless/models", 403);
  json::Array listed;
  for (int i = 9; i >= 0; --i) listed.emplace_back(json::Object{{"id", fmt::format("m/{}", i)}});
  server_.On("GET /open/models", 200, json::Encode(json::Object{{"data", listed}}));
  const auto test_model = [&](std::string_view model) {
    return api_.Post("/internal/pi/test", json::Encode(json::Object{{"model", model}}));
  };

  EXPECT_EQ(test_model(" ").Refusal(), "400 model is required");
  EXPECT_EQ(test_model(Repeat("m", 8192)).Refusal(),
            "413 request body too large: a body may hold at most 8 KiB");
  EXPECT_EQ(api_.Post("/internal/pi/test", "{").Refusal(), "400 model is required");
  const std::pair<std::string, std::string> cases[] = {
      {"unset/m", "The secret UNSET is not set: "},
      {"quoted/m", "The secret QUOTED does not look like an API key: the secret holds quotes"},
      {"shut/m", server_.URL("/shut/ refused the key in GOOD (HTTP 401; key ") +
                     vendors::PiKeyFingerprint("good-key-1")},
      {"keyless/m", server_.URL("/keyless/ refused the request (HTTP 403): this endpoint needs an API key")},
      {"open/m",
       "The key works, but " + server_.URL("/open/") +
           R"( does not list the model "m". It lists 10: m/0, m/1, m/2, m/3, m/4, m/5, m/6, m/7, ….)"},
  };
  for (const auto& [model, detail] : cases) {
    const json::Value result = test_model(model).JSON();
    EXPECT_EQ(result["ok"], false);
    EXPECT_THAT(result["detail"].String(), StartsWith(detail));
  }
  EXPECT_TRUE(agent_.Calls().empty());

  agent_.Always({.Contains = "--help"}, Script())
      .Always(test::PiSettles(test::PiStarts(), "${file:nonce.txt}"));
  for (const char* model : {" open/m/9 ", "mute/m", "unknown/m"}) {
    EXPECT_EQ(test_model(model).JSON()["ok"], true) << model;
  }
}

// A node older than Pi needs makes Pi's launcher fail with a stack trace that names no version.
TEST_F(PiRoutesTest, ATrialThatFailsOnAnOldNodeSaysWhichNodeItNeedsAndFound) {
  config_.Set("GOOD", "good-key-1");
  db_.SetSetting("pi_endpoints", json::Array{Endpoint("open", "GOOD")});
  server_.On("GET /open/models", 200, R"({"data": [{"id": "m"}]})");
  agent_.Install("node");
  agent_.Always({.Contains = "--help"}, Script())
      .Always(
          {.Program = "pi"},
          Script()
              .IgnoreStdin()
              .PrintErr(
                  "import { createRequire } from 'node:module';\n^^^^^^\nSyntaxError: Cannot use import\n")
              .Exit(1));
  for (const auto& [node, explained] : {std::pair{"v20.20.2", true}, {"v22.19.0", false}}) {
    agent_.Always({.Program = "node"}, Script().Print(std::string(node) + "\n"));
    const json::Value result = api_.Post("/internal/pi/test", R"({"model": "open/m"})").JSON();
    EXPECT_EQ(result["ok"], false);
    const std::string& detail = result["detail"].String();
    constexpr std::string_view kNeeds =
        "Pi needs Node.js 22.19 or newer, and the node on the worker's PATH is ";
    if (explained) {
      EXPECT_THAT(detail, StartsWith(fmt::format("{}{}: Pi exited", kNeeds, node)));
    } else {
      EXPECT_THAT(detail, Not(HasSubstr(kNeeds))) << detail;
      EXPECT_THAT(detail, HasSubstr("SyntaxError")) << detail;
    }
  }
}

TEST_F(PiRoutesTest, OnlyASavedPackageIsStaged) {
  const auto install = [&](std::string_view body) {
    return api_.Post("/internal/pi/packages/install", body);
  };
  db_.SetSetting("pi_packages", json::Raw{R"([{"source": "npm:x@1.0.0"}])"});
  agent_.Install("npm");
  agent_.Once(Script().PrintErr("gone").Exit(1)).Once(Script().Write("node_modules/x/index.js", ""));

  EXPECT_EQ(install("{}").Refusal(), "400 source is required");
  EXPECT_EQ(install(R"({"source": "npm:x@1.0.0 "})").Refusal(),
            "400 save the package in Settings → Vendors first; here, in the setting `pi_packages`");
  EXPECT_EQ(install(R"({"source": "npm:x@1.0.0"})").Refusal(), "502 npm install failed (exit 1): gone");
  EXPECT_EQ(install(R"({"source": "npm:x@1.0.0"})").JSON()["staged"], true);
  EXPECT_EQ(Trim(api_.Get("/internal/pi/packages").Body),
            R"({"packages":[{"enabled":false,"source":"npm:x@1.0.0","staged":true}]})");

  db_.SetSetting("pi_packages", 3);
  EXPECT_THAT(api_.Get("/internal/pi/packages").Refusal(),
              StartsWith("500 the pi_packages setting is unreadable: "));
}

TEST_F(PiRoutesTest, ScanListsTheServersThatHaveModels) {
  config_.Set("GOOD", "good-key-1");
  db_.SetSetting("pi_endpoints",
                 json::Array{Endpoint("a2", "GOOD"), Endpoint("a1", ""), Endpoint("a0", "UNSET")});
  server_.On("/", 200,
             R"({"data": [{"id": " z ", "context_length": 8, "max_input_tokens": 9}, {"id": "z"}, {"id": " "},
                                    {"id": "b", "max_input_tokens": 4}, {"id": "a", "max_input_tokens": -1}]})");
  user_dir_.Write("models.json",
                  R"({"providers": {"p": {"baseUrl": "u", "models": [{"id": "m", "contextWindow": 1}]}}})");

  // Whatever listens on this machine's well-known ports sorts after these.
  const json::Value scan = api_.Post("/internal/pi/scan").JSON();
  EXPECT_EQ(scan["endpoints"][0]["id"], "a1");
  EXPECT_EQ(
      json::Encode(scan["endpoints"][1]),
      R"({"base_url":")" + server_.URL("/a2/") +
          R"(","id":"a2","label":"a2","models":[{"id":"a"},{"context_window":4,"id":"b"},{"context_window":8,"id":"z"}]})");
  EXPECT_EQ(scan["pi_importable"], 1);
  EXPECT_EQ(server_.Last("/a2/").Target, "/a2/models?limit=1000");
  EXPECT_EQ(server_.Last("/a2/").Header("Authorization"), "Bearer good-key-1");
  EXPECT_FALSE(server_.Last("/a1/").Headers.Has("Authorization"));
}

TEST_F(PiRoutesTest, ImportDerivesEndpointsAndMovesKeysIntoTheVault) {
  test::ScopedVault secrets(&db_.Pool());
  const std::string usable = R"("models": [{"id": "m", "baseUrl": "http://h", "contextWindow": 1}])";
  user_dir_.Write("models.json", R"({"providers": {
      "My Box!": {"baseUrl": "http://localhost:1/", "apiKey": "none", "models": [
          {"id": "other-api", "api": "x", "contextWindow": 1}, {"id": "no-window"},
          {"id": ")" + Repeat("x", 58) +
                                     R"(", "contextWindow": 1},
          {"id": " a ", "contextWindow": 8, "maxTokens": 4, "cost": {"input": 1, "output": 2, "cacheRead": 0}},
          {"id": "b", "baseUrl": "http://127.0.0.1:1", "contextWindow": 8, "cost": {"input": 1}},
          {"id": "elsewhere", "baseUrl": "http://127.0.0.1:2", "contextWindow": 8}]},
      "!!": {}, "empty": {}, "short": {"apiKey": "abc"}, "env": {"apiKey": "$MY_KEY", )" +
                                     usable + "}}}");
  user_dir_.Write(
      "models-store.json",
      fmt::format(R"({{"env": {{}}, "oauth": {{}}, "store": {{{0}}}, "unused": {{{0}}}}})", usable));
  user_dir_.Write("auth.json", R"({"My Box!": {"type": "api_key", "key": "box-key-1"}, "env": "ignored-key",
                                   "oauth": {"type": "oauth"}, "store": " store-key-1 "})");

  const test::ApiResponse answer = api_.Post("/internal/pi/import");
  json::Value want = json::Raw{R"json({"endpoints": [
      {"id": "env", "base_url": "http://h", "api_key_ref": "MY_KEY", "models": [{"id": "m", "context_window": 1}]},
      {"id": "my-box", "base_url": "http://localhost:1/", "api_key_ref": "PI_MY_BOX_API_KEY", "models": [
          {"id": "a", "context_window": 8, "max_tokens": 4, "price": {"input": 1, "output": 2, "cache_read": 0}},
          {"id": "b", "context_window": 8}]},
      {"id": "store", "base_url": "http://h", "api_key_ref": "PI_STORE_API_KEY", "models": [{"id": "m", "context_window": 1}]}],
    "stored": ["PI_MY_BOX_API_KEY", "PI_STORE_API_KEY"],
    "skipped": [
      {"provider": "!!", "reason": "the provider name has no usable characters"},
      {"provider": "empty", "reason": "no OpenAI-compatible (openai-completions) model with a context window"},
      {"provider": "short", "reason": "the secret is too short to be an API key"},
      {"provider": "oauth", "reason": "auth.json holds a oauth credential, not an API key"}]})json"};
  want.Set("dir", user_dir_.Path());
  EXPECT_EQ(answer.JSON(), want);
  EXPECT_EQ(config::Get("PI_MY_BOX_API_KEY"), "box-key-1");
  EXPECT_EQ(config::Get("PI_STORE_API_KEY"), "store-key-1");
  EXPECT_FALSE(log_.Contains("box-key-1"));
  EXPECT_EQ(api_.Post("/internal/pi/import").Body, answer.Body);
}

TEST_F(PiRoutesTest, ImportNeverOverwritesASecret) {
  const auto import_key = [&](int number) {
    user_dir_.Write("auth.json", fmt::format(R"({{"P": "key-number-{}"}})", number));
    const json::Value answer = api_.Post("/internal/pi/import").JSON();
    return answer["skipped"].IsNull() ? answer["stored"][0].String()
                                      : answer["skipped"][0]["reason"].String();
  };
  user_dir_.Write("models-store.json",
                  R"({"P": {"models": [{"id": "m", "baseUrl": "u", "contextWindow": 1}]}})");
  EXPECT_THAT(import_key(1), StartsWith("the secrets store has no encryption key yet"));

  test::ScopedVault secrets(&db_.Pool());
  EXPECT_EQ(import_key(1), "PI_P_API_KEY");
  for (int number = 2; number <= 9; ++number) {
    EXPECT_EQ(import_key(number), fmt::format("PI_P_API_KEY_{}", number));
  }
  EXPECT_EQ(import_key(10),
            "could not store its key: PI_P_API_KEY through PI_P_API_KEY_9 already hold other values");
  EXPECT_EQ(import_key(3), "PI_P_API_KEY_3");
}

}  // namespace
}  // namespace qv::api::pi
