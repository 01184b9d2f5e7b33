// quorvantelisk-mcp against the official MCP conformance suite's server scenarios, over streamable HTTP with
// a peer's token, as a remote peer meets it. The suite itself knows no token, so a module preloaded into it
// sends one with every request.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/path.h"
#include "e2e/real_agents.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

// What each scenario of the pinned suite comes to: "passes", or what it asks for that the server leaves out,
// with the words of the failure that says so. The README's table of scenarios says the same.
struct Expected {
  std::string_view Scenario;
  std::string_view Outcome;
  std::string_view Failure = {};
};

constexpr std::string_view kPasses = "passes";
constexpr std::string_view kResources = "needs resources";
constexpr std::string_view kPrompts = "needs prompts";
constexpr std::string_view kSampleTool = "needs the suite's own sample tool";

constexpr Expected kScenarios[] = {
    {"server-initialize", kPasses},
    {"ping", kPasses},
    {"tools-list", kPasses},
    {"server-sse-multiple-streams", kPasses},
    // Every answer is one JSON response, so the suite finds nothing of a stream to check.
    {"server-sse-polling", kPasses},
    {"dns-rebinding-protection", kPasses},
    {"logging-set-level", "needs logging", "method not found: logging/setLevel"},
    {"completion-complete", "needs completion", "method not found: completion/complete"},
    {"tools-call-with-logging", "needs logging and the suite's own sample tool",
     "method not found: logging/setLevel"},
    {"tools-call-simple-text", kSampleTool, R"(unknown tool "test_simple_text")"},
    {"tools-call-image", kSampleTool, R"(unknown tool "test_image_content")"},
    {"tools-call-audio", kSampleTool, R"(unknown tool "test_audio_content")"},
    {"tools-call-embedded-resource", kSampleTool, R"(unknown tool "test_embedded_resource")"},
    {"tools-call-mixed-content", kSampleTool, R"(unknown tool "test_multiple_content_types")"},
    {"tools-call-error", kSampleTool, R"(unknown tool "test_error_handling")"},
    {"tools-call-with-progress", kSampleTool, R"(unknown tool "test_tool_with_progress")"},
    {"tools-call-sampling", kSampleTool, R"(unknown tool "test_sampling")"},
    {"tools-call-elicitation", kSampleTool, R"(unknown tool "test_elicitation")"},
    {"elicitation-sep1034-defaults", kSampleTool, R"(unknown tool "test_elicitation_sep1034_defaults")"},
    {"elicitation-sep1330-enums", kSampleTool, R"(unknown tool "test_elicitation_sep1330_enums")"},
    {"json-schema-2020-12", kSampleTool, "Tool 'json_schema_2020_12_tool' not found"},
    {"resources-list", kResources, "method not found: resources/list"},
    {"resources-read-text", kResources, "method not found: resources/read"},
    {"resources-read-binary", kResources, "method not found: resources/read"},
    {"resources-templates-read", kResources, "method not found: resources/read"},
    {"resources-subscribe", kResources, "method not found: resources/subscribe"},
    {"resources-unsubscribe", kResources, "method not found: resources/subscribe"},
    {"prompts-list", kPrompts, "method not found: prompts/list"},
    {"prompts-get-simple", kPrompts, "method not found: prompts/get"},
    {"prompts-get-with-args", kPrompts, "method not found: prompts/get"},
    {"prompts-get-embedded-resource", kPrompts, "method not found: prompts/get"},
    {"prompts-get-with-image", kPrompts, "method not found: prompts/get"},
};

constexpr std::string_view kSuiteToken = "conformance-peer-token";

// The checks of each scenario that the suite wrote into `folder`, one folder a scenario named
// "server-<scenario>-<time>", the time written as 2026-12-30T15-32-51-328Z.
std::map<std::string, json::Value> ChecksIn(const std::string& folder) {
  constexpr std::string_view kPrefix = "server-";
  constexpr size_t kStamp = std::string_view("-2026-12-30T15-32-51-328Z").size();
  std::map<std::string, json::Value> checks;
  for (const os::DirEntry& entry : os::ReadDir(folder).value_or(std::vector<os::DirEntry>{})) {
    const std::string& name = entry.Name;
    if (!name.starts_with(kPrefix) || name.size() <= kPrefix.size() + kStamp) continue;
    const auto text = os::ReadFile(path::Join(folder, name, "checks.json"));
    if (!text) continue;
    checks[name.substr(kPrefix.size(), name.size() - kPrefix.size() - kStamp)] =
        json::Parse(*text).value_or(json::Value());
  }
  return checks;
}

TEST(McpConformanceUnixTest, TheSuitesServerScenariosPassOrAskForWhatTheServerLeavesOut) {
  test::HttpFake worker;
  worker.On("/", 200, R"({"ok": true})");
  test::HttpFake web;
  web.On("GET /api/kelm/a2a/introspect", 200,
         R"({"active": true, "peer_id": 5, "slug": "suite", "name": "Suite", "allowed_repo_ids": [3]})");
  const test::TempDir home;
  const int port = test::FreePort();
  const test::Daemon server(
      os::Command{.Argv = {test::ProgramPath("quorvantelisk-mcp")},
                  .Env = std::vector<std::string>{
                      "PATH=" + os::Getenv("PATH"), "HOME=" + home.Path(), "QUORVANTELISK_MCP_TRANSPORT=http",
                      "QUORVANTELISK_MCP_HOST=127.0.0.1", fmt::format("QUORVANTELISK_MCP_PORT={}", port),
                      "QUORVANTELISK_WORKER_URL=" + worker.URL(), "QUORVANTELISK_WEB_URL=" + web.URL(),
                      "QUORVANTELISK_TOKEN=worker-token"}});
  ASSERT_TRUE(test::Eventually([&] { return server.Output().contains("serving Streamable HTTP"); }))
      << server.Output();

  // The suite needs a newer Node.js than some systems have; the setup then keeps one in the build cache.
  const std::string node =
      os::IsDir(test::NodeFolder()) ? path::Join(test::NodeFolder(), "node") : std::string("node");
  const std::string results = home.Path("results");
  const CancelScope limit = Context::Background().WithTimeout(5min);
  const auto run = proc::Run(
      limit,
      {node, "--import", test::SourcePath("tests/peers/bearer.mjs"),
       test::SourcePath("tests/peers/node_modules/@modelcontextprotocol/conformance/dist/index.js"), "server",
       "--url", fmt::format("http://127.0.0.1:{}/mcp", port), "--suite", "all", "--output-dir", results},
      {.WorkDir = home.Path(),
       .Env = proc::Env{{"PATH", os::Getenv("PATH")},
                        {"HOME", home.Path()},
                        {"MCP_BEARER_TOKEN", std::string(kSuiteToken)}}});
  ASSERT_TRUE(run) << run.error();
  const std::string said = run->Stdout + run->Stderr;

  const std::map<std::string, json::Value> checks = ChecksIn(results);
  std::vector<std::string> ran;
  for (const auto& entry : checks) ran.push_back(entry.first);
  std::vector<std::string> known;
  for (const Expected& expected : kScenarios) known.emplace_back(expected.Scenario);
  std::ranges::sort(known);
  ASSERT_EQ(ran, known) << "every scenario of the pinned suite has its row here\n" << said;

  const std::string readme = os::ReadFile(test::SourcePath("README.md")).value_or("");
  for (const Expected& expected : kScenarios) {
    const json::Value& scenario = checks.at(std::string(expected.Scenario));
    std::vector<std::string> failures;
    for (const json::Value& check : scenario.Items()) {
      const std::string& status = check["status"].String();
      if (status == "FAILURE" || status == "WARNING")
        failures.push_back(check["id"].String() + ": " + check["errorMessage"].String());
    }
    if (expected.Outcome == kPasses) {
      EXPECT_THAT(failures, ::testing::IsEmpty()) << expected.Scenario << "\n" << json::Encode(scenario);
    } else {
      ASSERT_THAT(failures, ::testing::SizeIs(1)) << expected.Scenario << "\n" << json::Encode(scenario);
      EXPECT_THAT(failures[0], HasSubstr(expected.Failure)) << expected.Scenario;
    }
    EXPECT_THAT(readme, HasSubstr(fmt::format("| `{}` | {} |", expected.Scenario, expected.Outcome)))
        << "the README's table of scenarios has this row";
  }
  // Each of the suite's requests carried the peer's token, checked once and then kept for 30 seconds.
  EXPECT_GE(web.Count("GET /api/kelm/a2a/introspect"), 1u);
  for (const auto& request : web.Requests("GET /api/kelm/a2a/introspect"))
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + std::string(kSuiteToken));
}

}  // namespace
}  // namespace qv
